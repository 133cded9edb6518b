// The response file: its line format and escapes, and re-reading on change.
#include "ResponseFile.h"

#include "common/TestDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Entries = std::map<std::string, std::string>;

// Every row is parsed into a fresh map. A malformed line costs one problem and only itself: in "a
// one\nb\ttwo\n" the first line has no tab, yet b is still read.
TEST(ResponseFileTest, ParsesLinesAndEscapes)
{
    struct
    {
        const char* name;
        std::string text;
        Entries entries;
        // Counts complaints, not lost lines: a URL given twice is one problem although its later
        // text is kept.
        std::size_t problems;
    } cases[] = {
        {"plain", "a\tone\nb\ttwo\n", {{"a", "one"}, {"b", "two"}}, 0},
        {"no final line feed", "a\tone", {{"a", "one"}}, 0},
        {"escapes", "a\tx\\ny\\tz\\rw\\\\v\n", {{"a", "x\ny\tz\rw\\v"}}, 0},
        {"empty response", "a\t\n", {{"a", ""}}, 0},
        {"tab inside the response", "a\tx\ty\n", {{"a", "x\ty"}}, 0},
        {"CRLF line ends", "a\tone\r\nb\ttwo\r\n", {{"a", "one"}, {"b", "two"}}, 0},
        {"comments and blank lines", "# c\n\n#a\tno\na\tyes\n", {{"a", "yes"}}, 0},
        {"raw bytes kept", "a\t\xE9\xFF\x01\n", {{"a", "\xE9\xFF\x01"}}, 0},
        {"no tab", "a one\nb\ttwo\n", {{"b", "two"}}, 1},
        {"empty URL", "\tone\nb\ttwo\n", {{"b", "two"}}, 1},
        {"unknown escape", "a\tx\\qy\nb\ttwo\n", {{"b", "two"}}, 1},
        {"backslash at the end", "a\tx\\\nb\ttwo\n", {{"b", "two"}}, 1},
        {"URL given twice", "a\tone\na\ttwo\n", {{"a", "two"}}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Entries entries;
        std::vector<std::string> problems;
        CResponseFile::Parse(c.text, &entries, &problems);
        EXPECT_EQ(c.entries, entries);
        EXPECT_EQ(c.problems, problems.size());
        // find gives 0 only when the message begins with "line ", so the prefix must come first.
        for (const std::string& problem : problems)
            EXPECT_EQ(0u, problem.find("line ")) << problem;
    }
}

// One object lives through all the steps, so each Poll is judged against the state the previous
// one left; their order matters.
TEST(ResponseFileTest, RereadsOnlyWhenTheFileChangedAndKeepsOldEntriesWhenItVanishes)
{
    CTestDir dir;
    const std::string path = dir.File("r.tsv");
    CTestDir::Write(path, "a\tone\n");
    CResponseFile file(path);
    Entries entries;
    ASSERT_TRUE(file.Poll(&entries));
    EXPECT_EQ((Entries{{"a", "one"}}), entries);
    EXPECT_FALSE(file.Poll(&entries)) << "unchanged";

    // Same size, new modification time.
    CTestDir::Write(path, "a\ttwo\n");
    // Both texts are 6 bytes, so size cannot reveal the rewrite. Setting the time to 100 s after
    // the epoch makes it differ even if both writes share a clock tick.
    timespec times[2] = {{100, 0}, {100, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    ASSERT_TRUE(file.Poll(&entries));
    EXPECT_EQ((Entries{{"a", "two"}}), entries);

    unlink(path.c_str());
    EXPECT_FALSE(file.Poll(&entries));
    EXPECT_FALSE(file.Poll(&entries));

    CTestDir::Write(path, "b\tthree\n");
    ASSERT_TRUE(file.Poll(&entries));
    // The whole map is compared, so the earlier "a" must be gone: a reread replaces entries, it
    // does not merge.
    EXPECT_EQ((Entries{{"b", "three"}}), entries);

    // A new object has no earlier read, so false here cannot mean "unchanged".
    EXPECT_FALSE(CResponseFile(dir.Path()).Poll(&entries)) << "a directory is no response file";
}

} // namespace
