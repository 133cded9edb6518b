// Files by path (platform/PlatformFile.h, platform/PlatformAtomicFile.h), the
// same results and failure cases on both systems: a regular file is read,
// appended to and replaced whole; a missing one reads as missing; a folder
// at the path is refused as "not a regular file" by every call and left as
// it was; the executable's path and the path separator. FIFOs, UNIX sockets,
// symbolic links and devices are Linux's own (linux/PlatformFileTest.cpp).
#include "common/TestDir.h"
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformFile.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(FileTest, RegularFileIsReadAppendedToAndReplaced)
{
    CTestDir dir;
    const std::string path = dir.File("regular");
    EXPECT_FALSE(platform::FileIsReadable(path.c_str()));
    ASSERT_TRUE(platform::AppendToFile(path.c_str(), "one\n", 4)) << "created when missing";
    ASSERT_TRUE(platform::AppendToFile(path.c_str(), "two\n", 4));
    EXPECT_TRUE(platform::FileIsReadable(path.c_str()));
    std::string content;
    int error = 0;
    ASSERT_TRUE(platform::ReadWholeFile(path.c_str(), false, content, &error));
    EXPECT_EQ("one\ntwo\n", content);

    ASSERT_TRUE(platform::ReplaceFileAtomically(path.c_str(), "new", &error));
    EXPECT_EQ("new", CTestDir::Read(path));
    ASSERT_TRUE(platform::ReplaceFileAtomically(dir.File("fresh").c_str(), "", &error))
        << "made when missing";
    EXPECT_TRUE(platform::ReadWholeFile(dir.File("fresh").c_str(), true, content, &error));
    EXPECT_EQ("", content);
    // Nothing but the two files: no temporary file is left behind.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        entries += entry.is_regular_file() ? 1 : 100;
    EXPECT_EQ(2u, entries);
}

TEST(FileTest, MissingFileReadsAsMissing)
{
    CTestDir dir;
    const std::string path = dir.File("missing");
    std::string content = "stale";
    int error = 0;
    EXPECT_FALSE(platform::ReadWholeFile(path.c_str(), true, content, &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_EQ("", content);
    EXPECT_FALSE(platform::AppendToFile(dir.File("no-folder/log").c_str(), "x", 1));
    EXPECT_FALSE(platform::ReplaceFileAtomically(dir.File("no-folder/file").c_str(), "x", &error));
    EXPECT_FALSE(TestPathExists(dir.File("no-folder")));
}

TEST(FileTest, FolderAtThePathIsRefusedAndLeftAsItWas)
{
    CTestDir dir;
    const std::string path = dir.File("folder");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    EXPECT_FALSE(platform::FileIsReadable(path.c_str()));
    EXPECT_FALSE(platform::AppendToFile(path.c_str(), "x", 1));
    std::string content;
    int error = 0;
    EXPECT_FALSE(platform::ReadWholeFile(path.c_str(), true, content, &error));
    EXPECT_EQ(platform::kErrorNotRegularFile, error);
    error = 0;
    EXPECT_FALSE(platform::ReplaceFileAtomically(path.c_str(), "new", &error));
    EXPECT_EQ(platform::kErrorNotRegularFile, error);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ("not a regular file", platform::ErrorText(platform::kErrorNotRegularFile));
}

TEST(FileTest, ExecutablePathAndItsFolder)
{
    const std::string self = platform::ExecutablePath();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(platform::FileIsReadable(self.c_str())) << self;
    const std::string folder = platform::DirectoryOfPath(self);
    ASSERT_FALSE(folder.empty()) << self;
    EXPECT_TRUE(platform::EndsWithPathSeparator(folder));
    EXPECT_EQ(platform::kPathSeparator, folder.back());
    EXPECT_EQ(0u, self.find(folder));
    EXPECT_EQ("", platform::DirectoryOfPath("file"));
    EXPECT_EQ(std::string("a") + platform::kPathSeparator,
              platform::DirectoryOfPath(std::string("a") + platform::kPathSeparator + "b"));
    EXPECT_FALSE(platform::EndsWithPathSeparator("a"));
    EXPECT_FALSE(platform::EndsWithPathSeparator(""));
}

} // namespace
