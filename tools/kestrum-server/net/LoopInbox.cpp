/*
 * Passes functions to the loop's thread through a locked vector, with an eventfd as the bell. Post
 * rings only when the vector was empty, and OnWake silences the bell before RunPending takes all
 * that waits.
 */
#include "LoopInbox.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

CLoopInbox::~CLoopInbox()
{
    if (m_pEvent != nullptr)
        event_free(m_pEvent);
    if (m_nFd >= 0)
        close(m_nFd);
}

bool CLoopInbox::Open(event_base* pBase)
{
    m_nFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nFd < 0)
        return false;
    m_pEvent = event_new(pBase, m_nFd, EV_READ | EV_PERSIST, &CLoopInbox::OnWake, this);
    return m_pEvent != nullptr && event_add(m_pEvent, nullptr) == 0;
}

void CLoopInbox::Post(std::function<void()> fn)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        wake = m_vecWaiting.empty();
        m_vecWaiting.push_back(std::move(fn));
    }
    if (wake && m_nFd >= 0)
    {
        const uint64_t one = 1;
        (void)!write(m_nFd, &one, sizeof one);
    }
}

void CLoopInbox::RunPending()
{
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Taken out whole so that the functions run without the lock: one of them may call Post,
        // and what it posts waits for the next wake.
        work.swap(m_vecWaiting);
    }
    for (auto& fn : work)
        fn();
}

void CLoopInbox::OnWake(evutil_socket_t fd, short, void* arg)
{
    // Reset before the work is taken: a post in between rings again, whereas resetting afterwards
    // could erase its signal and leave its function waiting.
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<CLoopInbox*>(arg)->RunPending();
}
