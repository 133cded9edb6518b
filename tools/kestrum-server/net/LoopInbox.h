// Work handed to an event loop from other threads: any thread posts a function,
// and the loop's own thread runs it, woken through an eventfd. Owns the eventfd
// and its event; built and destroyed on the loop's thread (or before it runs).
#pragma once

#include <event2/event.h>
#include <functional>
#include <mutex>
#include <vector>

class CLoopInbox
{
public:
    CLoopInbox() = default;
    ~CLoopInbox();
    CLoopInbox(const CLoopInbox&) = delete;
    CLoopInbox& operator=(const CLoopInbox&) = delete;

    // Registers on pBase. False when the eventfd or its event cannot be made.
    bool Open(event_base* pBase);

    // Any thread: fn runs soon on the loop's thread, in the order posted.
    void Post(std::function<void()> fn);

    // Runs what is waiting now, on the calling thread (the loop's own, or any
    // while the loop is not running).
    void RunPending();

private:
    static void OnWake(evutil_socket_t fd, short what, void* arg);

    int m_nFd = -1;
    event* m_pEvent = nullptr;
    std::mutex m_lock; // guards m_vecWaiting
    std::vector<std::function<void()>> m_vecWaiting;
};
