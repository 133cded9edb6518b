// The parts of the process helper that are the same on both systems.
#include "common/TestProcess.h"

#include <cstdlib>
#include <fstream>

// Runs this test program again as a gtest child and boils its output down to the marked lines.
// RunSelf starts the child, waits for its end or kills it, and then reads output and exit code, an
// order that matters because neither is final before the end. LinesWithPrefix does the filtering.
std::string LinesWithPrefix(const std::string& text, const std::string& prefix)
{
    std::string lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t lineEnd = end;
        if (lineEnd > start && text[lineEnd - 1] == '\r')
            --lineEnd; // a Windows child's text mode
        // With prefix "R:", the text "R:a\r\nx\nR:b" gives "a\nb": the carriage return is cut off,
        // the middle line dropped, and the last line needs no newline.
        if (text.compare(start, prefix.size(), prefix) == 0)
        {
            if (!lines.empty())
                lines += "\n";
            lines += text.substr(start + prefix.size(), lineEnd - start - prefix.size());
        }
        start = end + 1;
    }
    return lines;
}

bool CTestChild::Start(const std::string& filter, const STestChildOptions& options)
{
    return StartProgram(options.strProgram.empty() ? TestSelfPath() : options.strProgram,
                        {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, options);
}

std::string RunSelf(const std::string& filter, const std::string& prefix, const STestChildOptions& options)
{
    STestChildOptions own = options;
    // Overrides the caller's choice, so that nothing written to standard error can be taken for a
    // result line.
    own.bWithStandardError = false;
    CTestChild child;
    if (!child.Start(filter, own))
        return "<not started>";
    // A child killed here has exit code -1, so the status line added below shows the timeout.
    if (!child.Wait(60000))
        child.Kill();
    std::string lines = LinesWithPrefix(child.Output(), prefix);
    const int code = child.ExitCode();
    if (code != 0)
        lines += "\n<exit status " + std::to_string(code) + ">";
    return lines;
}

std::string TestOtherWidthProgram()
{
    const char* folder = std::getenv("KESTRUM_TEST_OTHER_WIDTH_BIN");
    if (folder == nullptr || folder[0] == '\0')
        return std::string();
    const std::string self = TestSelfPath();
    const size_t slash = self.find_last_of("/\\");
    const std::string program = std::string(folder) + "/" + (slash == std::string::npos ? self : self.substr(slash + 1));
    return std::ifstream(program.c_str()).good() ? program : std::string();
}
