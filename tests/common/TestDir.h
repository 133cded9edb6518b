// Files for tests: a private temporary directory for one test, removed with
// its content at the end, and the few file-system calls the tests make
// themselves, in one form for both systems. Kinds of file that only one
// system has (FIFOs, mode bits, symbolic links a user may plant) are made
// through a call that says whether this system has them, so that a case can
// skip itself with the reason. TestDirLinux.cpp and TestDirWin.cpp beside it.
#pragma once

#include "common/TestProcess.h"
#include "support/DebugLog.h"

#include <fstream>
#include <sstream>
#include <string>

class CTestDir
{
public:
    // A new folder of a random name in the system's temporary folder.
    CTestDir();
    ~CTestDir();
    CTestDir(const CTestDir&) = delete;
    CTestDir& operator=(const CTestDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // Switches the debug log on for this process with marker and log file in
    // this directory ("marker", and logName, default "client.log").
    void PointDebugLogHere(const std::string& logName = "client.log") const
    {
        Write(File("marker"), "");
        TestSetEnv("KESTRUM_DEBUG_MARKER", File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", File(logName).c_str());
        ResetDebugLogSwitchForTest();
    }
    // Undoes PointDebugLogHere: the settings are dropped, the switch forgotten.
    static void ForgetDebugLog()
    {
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
        ResetDebugLogSwitchForTest();
    }

private:
    std::string m_strPath;
};

// Removes a file (not a folder); true when it is gone.
bool TestRemoveFile(const std::string& path);
// Whether something (a file, a folder, ...) is at path.
bool TestPathExists(const std::string& path);
// The current folder of this process, and a change of it.
std::string TestCurrentDirectory();
bool TestChangeDirectory(const std::string& path);

// Whether this system has FIFOs (named pipes in the file system: Linux).
bool TestSystemHasFifos();
// Makes a FIFO at path that anyone may open; false on failure or where the
// system has none.
bool TestMakeFifo(const std::string& path);
// Whether path is a FIFO (not followed when it is a link).
bool TestIsFifo(const std::string& path);

// Whether an ordinary user may plant a symbolic link here (Linux; Windows
// asks a privilege for it).
bool TestUsersMayPlantSymlinks();
bool TestMakeSymlink(const std::string& target, const std::string& link);

// Whether files carry mode bits (Linux); and whether others may write the
// file at path by its bits.
bool TestFilesHaveModeBits();
bool TestOthersMayWrite(const std::string& path);

// Whether the process's standard error (descriptor 2) is still open.
bool TestStandardErrorIsOpen();
