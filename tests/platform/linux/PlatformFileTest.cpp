// Every open by path in platform/ returns at once and takes only regular
// files, whatever sits at the path.
#include "platform/PlatformFile.h"

#include "common/Prompt.h"
#include "common/TestDir.h"
#include "platform/PlatformAtomicFile.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Each path goes through the same three calls, readable check, whole read and append, inside a
// time-limited run, so a call that blocks shows as a negative status instead of hanging the test.
// A status of 1 to 4 tells which check failed.
TEST(PlatformFileTest, OnlyRegularFilesAreOpenedAndNothingWaits)
{
    CTestDir dir;
    CTestDir::Write(dir.File("regular"), "text");
    // Nothing ever opens the other end of this FIFO, so a plain blocking open would wait forever.
    ASSERT_EQ(0, mkfifo(dir.File("fifo").c_str(), 0666));
    ASSERT_EQ(0, mkdir(dir.File("dir").c_str(), 0755));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = dir.File("socket");
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    // copy() writes no terminator; the zeroed struct and the strict size check above leave at
    // least one zero byte after the path.
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, symlink(dir.File("regular").c_str(), dir.File("link").c_str()));

    struct Case
    {
        std::string path;
        bool bRegular;
    };
    // A link to a regular file counts as regular for the check and the read; only the append
    // treats it differently.
    const Case cases[] = {
        {dir.File("regular"), true}, {dir.File("link"), true}, {dir.File("fifo"), false},
        {dir.File("dir"), false},    {sockPath, false},        {"/dev/null", false},
    };
    for (const Case& c : cases)
    {
        const bool bRegular = c.bRegular;
        const std::string path = c.path;
        int status = ExitStatusWithin(
            5,
            [bRegular, path]
            {
                if (platform::FileIsReadable(path.c_str()) != bRegular)
                    return 1;
                std::string content;
                int error = 0;
                bool read = platform::ReadWholeFile(path.c_str(), true, content, &error);
                if (read != bRegular || (!bRegular && error != platform::kErrorNotRegularFile))
                    return 2;
                // Only the first four bytes are compared because the appends change the file: the
                // first case leaves "text+", which the link case then reads.
                if (bRegular && content.compare(0, 4, "text") != 0)
                    return 3;
                // The log's append follows no link.
                bool appended = platform::AppendToFile(path.c_str(), "+", 1);
                // The link is recognised by its path, so the test directory's own path must not
                // contain "link".
                if (appended != (bRegular && path.find("link") == std::string::npos))
                    return 4;
                return 0;
            });
        EXPECT_EQ(0, status) << path << (status < 0 ? ": a call waited" : "");
    }
    EXPECT_EQ("not a regular file", platform::ErrorText(platform::kErrorNotRegularFile));

    // Replacing: a FIFO or a directory at the path is refused and left as it was.
    for (const char* name : {"fifo", "dir"})
    {
        int error = 0;
        EXPECT_FALSE(platform::ReplaceFileAtomically(dir.File(name).c_str(), "new", &error)) << name;
        EXPECT_EQ(platform::kErrorNotRegularFile, error) << name;
    }
    struct stat st;
    // lstat does not follow links, so this looks at the entry itself and would notice a regular
    // file put in its place.
    EXPECT_TRUE(lstat(dir.File("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat(dir.File("dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    close(sock);
}

} // namespace
