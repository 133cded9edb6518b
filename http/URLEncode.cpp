/*
 * Converts text to and from form-style percent-encoding. URLEncode sizes a buffer for the worst
 * case and has EncodeURLText fill it, while URLDecode walks its input once and appends to a
 * string. Both directions measure their input as a C string, so bytes after an embedded NUL are
 * dropped.
 */
#include "http/URLEncode.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

namespace
{

const char kHexDigits[] = "0123456789ABCDEF";
const size_t kLocalBufferSize = 64;

bool IsKept(unsigned char c)
{
    if (c < 0x80 && std::isalnum(c))
        return true;
    // strchr also matches the NUL that ends its set, so a zero byte is ruled out separately.
    return std::strchr("-_.!~*'()", c) != nullptr && c != '\0';
}

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void EncodeURLText(const char* src, char* dst, size_t dstSize)
{
    if (dst == nullptr || dstSize == 0)
        return;
    size_t out = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src ? src : ""); *p != '\0'; ++p)
    {
        unsigned char c = *p;
        if (c == ' ' || IsKept(c))
        {
            if (out + 1 >= dstSize)
                break;
            dst[out++] = c == ' ' ? '+' : static_cast<char>(c);
        }
        else
        {
            // Three bytes plus one for the NUL: at out 0 a dstSize of 4 takes "%2F" but 3 does
            // not, and encoding stops rather than split an escape.
            if (out + 3 >= dstSize)
                break;
            dst[out++] = '%';
            dst[out++] = kHexDigits[c >> 4];
            dst[out++] = kHexDigits[c & 0x0F];
        }
    }
    dst[out] = '\0';
}

std::string URLEncode(const std::string& text)
{
    const char* src = text.c_str();
    // Every byte may grow to three: 20 bytes give 63 and fit the local buffer, 21 give 66 and go
    // to the heap.
    size_t n = 3 * std::strlen(src) + 3;
    char local[kLocalBufferSize];
    std::unique_ptr<char[]> heap;
    char* buffer = local;
    if (n > kLocalBufferSize)
    {
        heap.reset(new (std::nothrow) char[n]);
        if (!heap)
            return std::string();
        buffer = heap.get();
    }
    EncodeURLText(src, buffer, n);
    return std::string(buffer);
}

std::string URLDecode(const std::string& text)
{
    const char* src = text.c_str();
    size_t n = std::strlen(src);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c == '+')
            out += ' ';
        else if (c == '%')
        {
            // Both digits must lie inside the text: "%41" has n 3, so 0 + 2 < 3 holds and gives 4
            // * 16 + 1 = 65, "A"; "%4" fails and gives "?4".
            int hi = i + 2 < n ? HexValue(static_cast<unsigned char>(src[i + 1])) : -1;
            int lo = i + 2 < n ? HexValue(static_cast<unsigned char>(src[i + 2])) : -1;
            if (hi >= 0 && lo >= 0)
            {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            }
            else
                out += '?';
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}
