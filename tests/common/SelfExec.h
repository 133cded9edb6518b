// Runs this test program again, as a child, with one test selected, and hands
// back the lines it printed: for tests that need a fresh process (one started
// with privileges its caller does not have, say).
#pragma once

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs /proc/self/exe with the gtest filter given (disabled tests included)
// and returns the lines of its standard output that begin with prefix, each
// without the prefix and joined with "\n"; the environment is this process's.
// With bPrivileged the child starts the way a set-user-id-root program started
// by user nobody does: real user nobody, effective user root, so the system
// marks it as running with more privilege than its caller (needs root).
inline std::string RunSelf(const std::string& filter, const std::string& prefix, bool bPrivileged)
{
    int out[2];
    if (pipe(out) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (bPrivileged && setresuid(65534, 0, 0) != 0)
            _exit(90);
        std::string filterArg = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "self", filterArg.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0)
    {
        close(out[0]);
        return "<no fork>";
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
        {
            if (!lines.empty())
                lines += "\n";
            lines += text.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        lines += "\n<exit status " + std::to_string(status) + ">";
    return lines;
}
