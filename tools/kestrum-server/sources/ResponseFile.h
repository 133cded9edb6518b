// The response file: one "URL<TAB>response" entry per line, re-read when it
// changes on disk. Owned by the server application; used on its event-loop thread.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class CResponseFile
{
public:
    explicit CResponseFile(std::string path) : m_strPath(std::move(path)) {}

    // Parses the text of a response file into URL -> response. Lines that cannot
    // be used are skipped and described in *pProblems ("line N: ..."); the rest
    // is still taken.
    static void Parse(const std::string& text, std::map<std::string, std::string>* pOut,
                      std::vector<std::string>* pProblems);

    // Undoes the escapes of a response: \n, \t, \r and \\. False for any other
    // backslash sequence.
    static bool Unescape(const std::string& text, std::string* pOut);

    // Reads the file when it is new or changed since the last successful read
    // (modification time, size or file identity). Returns true with the entries
    // in *pOut when it read the file; false when nothing changed or it cannot be
    // read, in which case the reason (once per failure) is logged.
    bool Poll(std::map<std::string, std::string>* pOut);

    const std::string& Path() const { return m_strPath; }

private:
    struct CStamp
    {
        timespec m_mtime{};
        off_t m_size = -1;
        ino_t m_ino = 0;
        dev_t m_dev = 0;
        bool operator==(const CStamp& o) const
        {
            return m_mtime.tv_sec == o.m_mtime.tv_sec && m_mtime.tv_nsec == o.m_mtime.tv_nsec &&
                   m_size == o.m_size && m_ino == o.m_ino && m_dev == o.m_dev;
        }
    };

    std::string m_strPath;
    CStamp m_stamp;
    bool m_bLoaded = false;
    std::string m_strLastError;
};
