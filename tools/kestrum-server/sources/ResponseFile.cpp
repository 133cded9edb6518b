/*
 * Turns a text file of URL and response lines into a map, and does so again only when the file on
 * disk differs. Poll compares the file's stat data with the stamp of the last successful read,
 * then reads the file whole, parses it and logs the problems the parser lists. The stamp, the
 * loaded flag and the last error text live between calls; a failed call changes only the error
 * text, so the next call tries again.
 */
#include "ResponseFile.h"

#include "ServerLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Reads a whole file; false with errno set when it cannot.
bool ReadWhole(const std::string& path, std::string* pOut)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // close may overwrite errno, from which Poll builds its log message.
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    *pOut = std::move(data);
    return true;
}

} // namespace

// Works in one pass from left to right, so an escaped backslash followed by n gives a backslash
// and the letter n, not a line feed. *pOut is written only on success.
bool CResponseFile::Unescape(const std::string& text, std::string* pOut)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\')
        {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i])
        {
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            return false;
        }
    }
    *pOut = std::move(out);
    return true;
}

void CResponseFile::Parse(const std::string& text, std::map<std::string, std::string>* pOut,
                          std::vector<std::string>* pProblems)
{
    std::map<std::string, std::string> entries;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Without a final line feed, end is the text's size, so pos passes it and the loop stops:
        // a text of 3 characters gives end 3 and pos 4.
        pos = end + 1;
        ++lineNo;
        // Accepts files with CR LF line ends; a response that must end in a carriage return writes
        // it as \r, which is undone only later.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        // Only the first tab splits: later ones stay in the response, and a line that ends at the
        // tab gives an empty response, which is still an entry.
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
        {
            pProblems->push_back(where + "no tab between URL and response; line skipped");
            continue;
        }
        if (tab == 0)
        {
            pProblems->push_back(where + "empty URL; line skipped");
            continue;
        }
        std::string response;
        if (!Unescape(line.substr(tab + 1), &response))
        {
            pProblems->push_back(where + "unknown escape (use \\n, \\t, \\r or \\\\); line skipped");
            continue;
        }
        const std::string url = line.substr(0, tab);
        if (entries.count(url) != 0)
            pProblems->push_back(where + "URL \"" + Printable(url) + "\" given again; the later line wins");
        entries[url] = std::move(response);
    }
    *pOut = std::move(entries);
}

bool CResponseFile::Poll(std::map<std::string, std::string>* pOut)
{
    struct stat st
    {
    };
    if (stat(m_strPath.c_str(), &st) != 0)
    {
        const std::string error = std::strerror(errno);
        if (error != m_strLastError)
            ServerLog(ELogLevel::Warning, "responses file %s: %s; keeping the responses read before",
                      m_strPath.c_str(), error.c_str());
        m_strLastError = error;
        return false;
    }
    // The stamp comes from before the read, so a write during the read changes the file's time
    // against it and the next Poll reads again.
    CStamp stamp;
    stamp.m_mtime = st.st_mtim;
    stamp.m_size = st.st_size;
    stamp.m_ino = st.st_ino;
    stamp.m_dev = st.st_dev;
    if (m_bLoaded && stamp == m_stamp)
        return false;

    std::string content;
    std::string error;
    // Tested before the open: opening a FIFO for reading waits for a writer and would hold up the
    // event loop.
    if (!S_ISREG(st.st_mode))
        error = "is not a regular file";
    else if (!ReadWhole(m_strPath, &content))
        error = std::strerror(errno);
    if (!error.empty())
    {
        if (error != m_strLastError)
            ServerLog(ELogLevel::Warning, "responses file %s: %s; keeping the responses read before",
                      m_strPath.c_str(), error.c_str());
        m_strLastError = error;
        return false;
    }
    std::vector<std::string> problems;
    Parse(content, pOut, &problems);
    for (const std::string& problem : problems)
        ServerLog(ELogLevel::Warning, "responses file %s, %s", m_strPath.c_str(), problem.c_str());
    ServerLog(ELogLevel::Info, "responses file %s read: %zu responses", m_strPath.c_str(), pOut->size());
    m_stamp = stamp;
    m_bLoaded = true;
    m_strLastError.clear();
    return true;
}
