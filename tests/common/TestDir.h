// A private temporary directory for one test, removed with its content at the end.
#pragma once

#include "support/DebugLog.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class CTestDir
{
public:
    CTestDir()
    {
        char pattern[] = "/tmp/kestrum-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_strPath = made ? made : "/tmp";
    }
    ~CTestDir() { std::system(("rm -rf '" + m_strPath + "'").c_str()); }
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
        setenv("KESTRUM_DEBUG_MARKER", File("marker").c_str(), 1);
        setenv("KESTRUM_LOG_FILE", File(logName).c_str(), 1);
        ResetDebugLogSwitchForTest();
    }
    // Undoes PointDebugLogHere: the settings are dropped, the switch forgotten.
    static void ForgetDebugLog()
    {
        unsetenv("KESTRUM_DEBUG_MARKER");
        unsetenv("KESTRUM_LOG_FILE");
        ResetDebugLogSwitchForTest();
    }

private:
    std::string m_strPath;
};
