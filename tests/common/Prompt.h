// Runs a call that, when faulty, would wait for ever (in the open of a FIFO,
// say) in a child process with a deadline, so that a test can fail on it
// instead of hanging. For single-threaded test programs: the child is forked.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks, optionally becomes user uid (group uid) in the child, and runs fn
// there with a deadline of seconds. fn's result (0 to 255) is the child's exit
// status. Returns that status, or -1 when the child was killed by the
// deadline or otherwise did not exit.
template <typename F> int ExitStatusWithin(unsigned seconds, F fn, uid_t uid = 0)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        alarm(seconds); // SIGALRM ends the child
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(99);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
