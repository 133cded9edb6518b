/*
 * Formats log lines into one shared buffer and hands them on in blocks, to standard error or to an
 * installed writer. ServerLog drops lines above the level, appends the rest under the buffer lock,
 * and flushes at 64 KiB or after an error. ServerLogFlush takes the write lock, swaps the text out
 * under the buffer lock and writes with just the write lock held, so other threads can go on
 * logging during a slow write. Where both locks are needed, the write lock comes first.
 */
#include "ServerLog.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// Written out once this much is waiting, whoever logs.
constexpr std::size_t kFlushAt = 64 * 1024;

std::atomic<int> g_nLogLevel{static_cast<int>(ELogLevel::Debug)};

struct CLogBuffer
{
    std::mutex m_bufferLock; // guards the fields below
    std::string m_strLines;
    time_t m_nStampSec = -1;
    char m_szStamp[32] = "";
    // Taken before the buffer is swapped out and held while writing, so two
    // flushing threads keep the lines in order.
    std::mutex m_writeLock;
    // Guarded by m_writeLock, not m_bufferLock: it is read during a flush and replaced by
    // SetLogWriter.
    std::function<void(const char*, std::size_t)> m_fnWriter;
    std::atomic<std::size_t> m_nWaiting{0};
};

CLogBuffer& Buffer()
{
    static CLogBuffer* const buffer = new CLogBuffer; // never destroyed: threads may log at exit
    return *buffer;
}

void WriteStderr(const char* pData, std::size_t nLen)
{
    // write may take only part of the block, so the loop goes on from the first byte not yet
    // written.
    while (nLen > 0)
    {
        const ssize_t n = write(STDERR_FILENO, pData, nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to log to: the lines are dropped
        pData += n;
        nLen -= static_cast<std::size_t>(n);
    }
}

} // namespace

bool ParseLogLevel(const std::string& text, ELogLevel* pOut)
{
    static const struct
    {
        const char* name;
        ELogLevel level;
    } levels[] = {{"error", ELogLevel::Error},
                  {"warning", ELogLevel::Warning},
                  {"info", ELogLevel::Info},
                  {"debug", ELogLevel::Debug}};
    for (const auto& l : levels)
    {
        if (text == l.name)
        {
            *pOut = l.level;
            return true;
        }
    }
    return false;
}

void SetLogLevel(ELogLevel level)
{
    g_nLogLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

ELogLevel GetLogLevel()
{
    return static_cast<ELogLevel>(g_nLogLevel.load(std::memory_order_relaxed));
}

bool LogEnabled(ELogLevel level)
{
    return static_cast<int>(level) <= g_nLogLevel.load(std::memory_order_relaxed);
}

void ServerLog(ELogLevel level, const char* format, ...)
{
    if (!LogEnabled(level))
        return;
    // Formatted before the lock is taken; text beyond 2047 bytes is cut to fit.
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    timeval now{};
    gettimeofday(&now, nullptr);
    const char* tag = level == ELogLevel::Error ? "error: " : level == ELogLevel::Warning ? "warning: " : "";
    CLogBuffer& buffer = Buffer();
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(buffer.m_bufferLock);
        // Compared with != so that a clock set back also renews the stamp; the initial -1 makes
        // the first line fill it.
        if (now.tv_sec != buffer.m_nStampSec)
        {
            // The date and time change once a second; localtime_r is not cheap.
            tm local{};
            localtime_r(&now.tv_sec, &local);
            std::strftime(buffer.m_szStamp, sizeof buffer.m_szStamp, "%Y-%m-%d %H:%M:%S", &local);
            buffer.m_nStampSec = now.tv_sec;
        }
        char millis[24];
        std::snprintf(millis, sizeof millis, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
        buffer.m_strLines += buffer.m_szStamp;
        buffer.m_strLines += millis;
        buffer.m_strLines += tag;
        buffer.m_strLines += message;
        buffer.m_strLines += '\n';
        waiting = buffer.m_strLines.size();
        buffer.m_nWaiting.store(waiting, std::memory_order_relaxed);
    }
    // The buffer lock is released by now: the flush takes it again, and a std::mutex must not be
    // locked twice by one thread.
    if (waiting >= kFlushAt || level == ELogLevel::Error)
        ServerLogFlush();
}

void ServerLogFlush()
{
    CLogBuffer& buffer = Buffer();
    if (buffer.m_nWaiting.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> writing(buffer.m_writeLock);
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(buffer.m_bufferLock);
        lines.swap(buffer.m_strLines);
        buffer.m_nWaiting.store(0, std::memory_order_relaxed);
    }
    // Another thread may have swapped the lines out between the unlocked check and the write lock.
    if (lines.empty())
        return;
    if (buffer.m_fnWriter)
        buffer.m_fnWriter(lines.data(), lines.size());
    else
        WriteStderr(lines.data(), lines.size());
}

void SetLogWriter(std::function<void(const char* pData, std::size_t nLen)> fnWriter)
{
    // Lines gathered so far go to the old writer before it is replaced.
    ServerLogFlush();
    CLogBuffer& buffer = Buffer();
    std::lock_guard<std::mutex> writing(buffer.m_writeLock);
    buffer.m_fnWriter = std::move(fnWriter);
}

// nMax counts input bytes, not output: with nMax 3, the four bytes a, b, line feed, c become
// ab\x0A... because one is left over. A backslash is doubled so that an escape can be told from
// the same characters in the input.
std::string Printable(const std::string& text, std::size_t nMax)
{
    std::string out;
    std::size_t i = 0;
    for (; i < text.size() && i < nMax; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
        {
            out.push_back(static_cast<char>(c));
        }
        else if (c == '\\')
        {
            out += "\\\\";
        }
        else
        {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string AddrText(const sockaddr_in& addr)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}
