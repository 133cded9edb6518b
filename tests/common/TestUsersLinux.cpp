// Users on Linux: forked children that change their user ids.
#include "common/TestUsers.h"

#include <signal.h>
#include <sys/auxv.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Answers the tests' questions about users from this process's effective id and auxiliary vector,
// and runs callbacks in a forked child whose exit status carries the result back.
bool TestCanActAsOtherUsers()
{
    return geteuid() == 0;
}

bool TestCanStartPrivileged()
{
    return geteuid() == 0;
}

bool TestProcessIsPrivileged()
{
    return getauxval(AT_SECURE) != 0;
}

unsigned TestEffectiveUserId()
{
    return geteuid();
}

int TestRunAsUser(unsigned uid, const std::function<int()>& fn, unsigned seconds)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (seconds != 0)
            alarm(seconds); // SIGALRM ends the child
        // The group changes first, because after setuid has given up root, setgid would be
        // refused.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(99);
        // _exit skips the atexit handlers and stdio buffers inherited from the parent.
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TestSystemForks()
{
    return true;
}

bool TestGiveToUser(const std::string& path, unsigned uid)
{
    return chown(path.c_str(), uid, uid) == 0;
}
