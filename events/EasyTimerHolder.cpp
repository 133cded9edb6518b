#include "events/EasyTimerHolder.h"

#include <new>

CEasyTimerHolder::CEasyTimerHolder(event_base* base, const char* className) : m_threadChecker(className)
{
    if (base != nullptr)
    {
        const timeval oneSecond = {1, 0};
        m_pTickTimer.reset(new CTimerEvent(base, &oneSecond, OnTimerTick, this, true));
    }
}

CEasyTimerHolder::~CEasyTimerHolder()
{
    m_threadChecker.Check();
    m_lstTimers.clear();
    m_lstAdding.clear();
    m_lstCancelling.clear();
    m_pTickTimer.reset();
}

CEasyTimer* CEasyTimerHolder::AddTimer(unsigned interval, TimerCallback callback, void* arg, bool oneShot)
{
    m_threadChecker.Check();
    std::unique_ptr<CEasyTimer> entry(new (std::nothrow) CEasyTimer(interval, callback, arg, oneShot));
    if (!entry)
        return nullptr;
    CEasyTimer* handle = entry.get();
    m_lstAdding.push_back(std::move(entry));
    return handle;
}

void CEasyTimerHolder::CancelTimer(CEasyTimer** pHandle)
{
    m_threadChecker.Check();
    if (pHandle == nullptr || *pHandle == nullptr)
        return;
    m_lstCancelling.push_back(*pHandle);
    *pHandle = nullptr;
}

void CEasyTimerHolder::OnTimerTick(void* holder)
{
    if (holder == nullptr)
        return;
    static_cast<CEasyTimerHolder*>(holder)->Tick();
}

void CEasyTimerHolder::Tick()
{
    m_threadChecker.Check();
    ++m_nTicks;
    if (!m_lstAdding.empty())
        m_lstTimers.splice(m_lstTimers.end(), m_lstAdding);

    if (!m_lstCancelling.empty())
    {
        for (CEasyTimer* handle : m_lstCancelling)
            m_lstTimers.remove_if([handle](const std::unique_ptr<CEasyTimer>& entry)
                                  { return entry.get() == handle; });
        m_lstCancelling.clear();
    }

    // Callbacks below only append to m_lstAdding and m_lstCancelling, so the
    // walk never meets a changed m_lstTimers.
    for (auto it = m_lstTimers.begin(); it != m_lstTimers.end();)
    {
        auto current = it++;
        CEasyTimer* entry = current->get();
        if (entry == nullptr)
        {
            m_lstTimers.erase(current);
            continue;
        }
        if (entry->Tick() && entry->IsOneShot())
        {
            // A cancellation of this entry made during this tick must not
            // outlive it: its address may be reused by an entry added later,
            // which that cancellation would otherwise delete.
            m_lstCancelling.remove(entry);
            m_lstTimers.erase(current);
        }
    }
}
