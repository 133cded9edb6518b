// A private temporary directory for one test, removed with its content at the end.
#pragma once

#include "support/DebugLog.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <filesystem>
#include <random>
#endif

// Sets (or with nullptr removes) an environment variable of this process.
inline void TestSetEnv(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class CTestDir
{
public:
#ifdef _WIN32
    // The system's temporary folder holds a new folder of a random name.
    CTestDir()
    {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        for (int attempt = 0; attempt < 100 && m_strPath.empty(); ++attempt)
        {
            std::filesystem::path candidate = base / ("kestrum-test-" + std::to_string(seed()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec))
                m_strPath = candidate.generic_string();
        }
        if (m_strPath.empty())
            m_strPath = base.generic_string();
    }
    ~CTestDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
#else
    CTestDir()
    {
        char pattern[] = "/tmp/kestrum-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_strPath = made ? made : "/tmp";
    }
    ~CTestDir()
    {
        std::system(("rm -rf '" + m_strPath + "'").c_str());
    }
#endif
    const std::string& Path() const
    {
        return m_strPath;
    }
    std::string File(const std::string& name) const
    {
        return m_strPath + "/" + name;
    }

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
