// The fixture of every test that runs objects on a libevent base: a fresh
// base per test, and at its end the check that the objects the test destroyed
// left nothing registered on it (an event still added there would fire into
// freed memory on a base that lives on, as the client thread's does).
// A derived fixture destroys its own objects in its TearDown before it calls
// CEventBaseTest::TearDown(); a test's own objects are gone by then.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>

// The callback libevent gives the events of event_base_once, and so of the
// watchdogs of event_base_loopexit: learnt once from a scratch base.
inline event_callback_fn LibeventOnceCallback()
{
    static const event_callback_fn s_fn = []
    {
        event_callback_fn found = nullptr;
        event_base* scratch = event_base_new();
        const timeval later = {3600, 0};
        if (scratch != nullptr &&
            event_base_once(
                scratch, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {}, nullptr, &later) == 0)
            event_base_foreach_event(
                scratch,
                [](const event_base*, const event* ev, void* arg)
                {
                    *static_cast<event_callback_fn*>(arg) = event_get_callback(ev);
                    return 0;
                },
                &found);
        if (scratch != nullptr)
            event_base_free(scratch);
        return found;
    }();
    return s_fn;
}

// The events added on base (pending or active), less those of libevent's own
// one-shot calls (a loop's watchdog that did not fire), which libevent frees
// with the base.
inline int EventsLeftOn(event_base* base)
{
    int once = 0;
    event_base_foreach_event(
        base,
        [](const event_base*, const event* ev, void* arg)
        {
            if (event_get_callback(ev) == LibeventOnceCallback())
                ++*static_cast<int*>(arg);
            return 0;
        },
        &once);
    return event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED) - once;
}

// Checks that nothing the test made is registered on base any more, then
// frees it. Null does nothing. libevent finishes freeing some objects of its
// own on the next turn of the loop (the events of a connection evhttp_free
// closed wait there, active, for their finalizer), so one turn that does not
// wait comes first; what a leaking object keeps added stays added through it.
inline void ExpectNothingRegisteredAndFree(event_base* base)
{
    if (base == nullptr)
        return;
    event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_EQ(0, EventsLeftOn(base)) << "events the test's objects left registered on the base";
    event_base_free(base);
}

// For a base held by a std::unique_ptr: the same check as it is freed.
struct CCheckedEventBaseFree
{
    void operator()(event_base* base) const { ExpectNothingRegisteredAndFree(base); }
};

class CEventBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pBase = event_base_new();
        ASSERT_NE(nullptr, m_pBase);
    }
    void TearDown() override
    {
        ExpectNothingRegisteredAndFree(m_pBase);
        m_pBase = nullptr;
    }

    event_base* m_pBase = nullptr;
};
