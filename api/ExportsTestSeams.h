// Seams of the exports for tests, present only where KESTRUM_TEST_SEAMS is
// defined: in a test program that compiles api/Exports.cpp into itself. The
// shared library is built without them, so they cost it nothing.
#pragma once

#ifdef KESTRUM_TEST_SEAMS

// Called inside RequestURL on the calling host thread right after its
// exchange, once the thread's record is no longer locked, and before the
// reply is read out of it: a test holds a call there. Null: nothing is called.
extern void (*g_pfnTestAfterExchange)();

#endif
