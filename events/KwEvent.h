// CKwEvent owns one libevent event (and, for read/write events, its descriptor)
// and turns each firing into OnEvent. Created, fired and destroyed on the
// thread that runs its event base only: the thread that constructs it must
// be the one that runs the loop (checked in test builds on every firing and
// at destruction).
#pragma once

#include "support/ThreadChecker.h"

#include <event2/event.h>

// A plain callback of one untyped argument: timers call it when they fire.
typedef void (*TimerCallback)(void*);

// The one function registered with every event: arg is the owning CKwEvent.
void DispatchEventCallback(evutil_socket_t fd, short what, void* arg);

class CKwEvent
{
public:
    // Creates and adds the event on base with the given time-out (null: none).
    // With a null base the object is inert. A failed add is logged; the
    // object then never fires. className names the concrete class in the
    // message of a call from another thread.
    CKwEvent(event_base* base, const timeval* timeout, evutil_socket_t fd, short events,
             const char* className = "CKwEvent");

    CKwEvent(const CKwEvent&) = delete;
    CKwEvent& operator=(const CKwEvent&) = delete;

    // Called from the loop for every firing: fd as libevent reports it, what
    // the flags that fired.
    virtual void OnEvent(evutil_socket_t fd, short what) = 0;

    // The socket (read/write events), the signal number, or -1 (timers).
    evutil_socket_t GetFd() const { return m_nFd; }
    short GetEvents() const { return m_nEvents; }
    // Whether a libevent event was made (false when inert).
    bool HasEvent() const { return m_pEvent != nullptr; }

protected:
    friend void DispatchEventCallback(evutil_socket_t fd, short what, void* arg);

    // Frees the event and, for read/write events, closes the descriptor. Not
    // virtual: every object is destroyed through its own concrete class.
    ~CKwEvent();

    // For a subclass whose read descriptor belongs to another object that it
    // owns (destroyed before this base): frees the event now and forgets the
    // descriptor, so that the destructor closes nothing.
    void FreeEventKeepDescriptor();

    event* m_pEvent;
    evutil_socket_t m_nFd;
    short m_nEvents;
    // The thread that made the object; subclasses check their own entry points with it.
    CThreadChecker m_threadChecker;
};
