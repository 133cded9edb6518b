// Users, where a system has them for a test to act as: on Linux a test run
// as root becomes another user in a forked child (and starts a program the
// way a set-user-id program starts); wine runs everything as one user, and
// Windows' own accounts are not made by the tests, so there every predicate
// here is false and the cases that need users skip themselves with the
// reason. TestUsersLinux.cpp and TestUsersWin.cpp beside it.
#pragma once

#include "common/TestProcess.h"

#include <functional>
#include <string>

// The user ids the cases play other users with (nobody and the one below it).
constexpr unsigned kTestNobody = 65534;
constexpr unsigned kTestOtherUser = 65533;

// Whether this test may act as other users (root on Linux).
bool TestCanActAsOtherUsers();
// Whether this test may start a child that the system marks as running with
// more privilege than its caller (STestChildOptions::bPrivileged).
bool TestCanStartPrivileged();
// Options for a child that the system marks as privileged.
inline STestChildOptions PrivilegedChild()
{
    STestChildOptions options;
    options.bPrivileged = true;
    return options;
}

// Whether the system marks this process as running with more privilege than
// its caller (AT_SECURE on Linux; never on Windows).
bool TestProcessIsPrivileged();
// This process's effective user id (0 on Windows).
unsigned TestEffectiveUserId();

// Runs fn in a forked child that has become user uid (group uid; 0: stays
// this user) and returns its exit status, fn's result (0 to 255), or -1
// when it did not exit, or was still running after seconds (0: no bound).
// Only where TestCanActAsOtherUsers() (or for uid 0, where the system
// forks: Linux); -1 elsewhere.
int TestRunAsUser(unsigned uid, const std::function<int()>& fn, unsigned seconds = 0);

// Gives the file or folder at path to user uid (its group too), so that a
// child running as that user may write it; false where that cannot be done.
bool TestGiveToUser(const std::string& path, unsigned uid);

// Whether the system forks (a host's child that goes on without exec: Linux).
bool TestSystemForks();
// Runs fn in a forked child of this user; its exit status (see above).
inline int TestInForkedChild(const std::function<int()>& fn)
{
    return TestRunAsUser(0, fn);
}
