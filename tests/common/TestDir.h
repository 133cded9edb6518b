// A private temporary directory for one test, removed with its content at the end.
#pragma once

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

private:
    std::string m_strPath;
};
