/*
 * Formats event lines for standard error, and renders raw bytes and socket addresses as text for
 * use in them. Calls share no buffers: each one works in its own locals.
 */
#include "ServerLog.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

void ServerLog(const char* format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 bytes is cut.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One fprintf per line keeps lines whole.
    std::fprintf(stderr, "%s.%03ld %s\n", stamp, static_cast<long>(now.tv_usec / 1000), message);
}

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
            // Doubling the backslash keeps a literal \x0A in the input distinct from an escaped
            // line feed.
            out += "\\\\";
        }
        else
        {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    // nMax counts input bytes, so the result can be up to four times longer, plus the dots.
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
