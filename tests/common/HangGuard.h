// Ends the test program when a call the test makes has not returned within
// a bound: for a call that would hang rather than fail. The guard's own
// thread waits; the test's thread makes and drops the guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

class CHangGuard
{
public:
    explicit CHangGuard(std::chrono::seconds limit)
        : m_thread(
              [this, limit]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (!m_cv.wait_for(lock, limit, [this] { return m_bDone; }))
                  {
                      std::fprintf(stderr, "hang guard: the call did not return\n");
                      std::fflush(stderr);
                      std::_Exit(3);
                  }
              })
    {
    }
    ~CHangGuard()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    CHangGuard(const CHangGuard&) = delete;
    CHangGuard& operator=(const CHangGuard&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread m_thread;
};
