// CThreadChecker: the thread rule of the client thread's objects, checked.
// An object that lives on one event loop holds one of these, made in its
// constructor, and calls Check() at its public entry points and its loop
// callbacks; a call from any other thread aborts the process with
// "<class> used on thread <caller>, made on thread <maker>".
//
// The checks exist in builds configured with -DKESTRUM_THREAD_CHECKS=ON (the
// test and sanitizer builds of scripts/test and scripts/test-windows). In
// every other build the class is empty and Check() does nothing, so the
// released library pays nothing for it.
//
// A forked child that was not exec'd has one thread only, a copy of the one
// that forked: the first check there binds the object to it, as no other
// thread of the child can reach the object.
#pragma once

#include <cstdint>

class CThreadChecker
{
public:
#ifdef KESTRUM_THREAD_CHECKS
    // owner names the class in the message; a string literal (not copied).
    explicit CThreadChecker(const char* owner);

    // Aborts unless the calling thread made the owner.
    void Check() const;

private:
    const char* m_szOwner;
    mutable uint32_t m_nProcessId;
    mutable uint32_t m_nThreadId;
#else
    explicit CThreadChecker(const char*) {}
    void Check() const {}
#endif
};
