// Runs a call that, when faulty, would wait for ever (in the open of a FIFO,
// say) in a child process with a deadline, so that a test can fail on it
// instead of hanging. For single-threaded test programs: the child is forked
// (TestRunAsUser), so only where the system forks (Linux); the cases that use
// it are about FIFOs and users, which skip themselves elsewhere.
#pragma once

#include "common/TestUsers.h"

#include <functional>

// Forks, optionally becomes user uid (group uid) in the child, and runs fn
// there with a deadline of seconds. fn's result (0 to 255) is the child's exit
// status. Returns that status, or -1 when the child was killed by the
// deadline or otherwise did not exit.
inline int ExitStatusWithin(unsigned seconds, const std::function<int()>& fn, unsigned uid = 0)
{
    return TestRunAsUser(uid, fn, seconds);
}
