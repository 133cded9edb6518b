// Hooks around fork(2), for state that a child process must not share with
// its parent (kept connections). Any thread may register them.
#pragma once

namespace platform
{

// Registers three functions that run around every fork of the process, on
// the forking thread: prepare before it, parent in the parent after it, child
// in the child after it (the child then has only that one thread). Any may be
// null. Registrations of a shared library go when it is unloaded. False when
// the registration failed. Windows form: nothing to register (there is no
// fork), returns true.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

} // namespace platform
