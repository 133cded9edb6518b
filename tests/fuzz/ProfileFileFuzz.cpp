// The profile ("host.ini") reader and writer over any file content and any
// section, key and value. Besides surviving, a write that reports success must
// read back exactly as given, and must leave every other key as it read before.
//
// Input: "section\nkey\nvalue\n" followed by a 0 byte and the file's content;
// without a 0 byte the whole input is the file and fixed names are used.
#include "support/ProfileFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

std::string Dir()
{
    static std::string dir = []
    {
        char templ[] = "/tmp/kestrum-fuzz-profile.XXXXXX";
        if (mkdtemp(templ) == nullptr)
            std::abort();
        return std::string(templ);
    }();
    return dir;
}

std::string NextLine(const std::string& text, size_t& at)
{
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
        end = text.size();
    std::string line = text.substr(at, end - at);
    at = end < text.size() ? end + 1 : end;
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string section = "DNSNames", key = "cache.example.net", value = "192.0.2.1;", content = input;
    const size_t zero = input.find('\0');
    if (zero != std::string::npos)
    {
        const std::string names = input.substr(0, zero);
        size_t at = 0;
        section = NextLine(names, at);
        key = NextLine(names, at);
        value = NextLine(names, at);
        content = input.substr(zero + 1);
    }
    const std::string path = Dir() + "/host.ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // Reads with every kind of buffer, including none at all.
    for (size_t buffer : {size_t(0), size_t(1), size_t(16), size_t(256), size_t(1) << 20})
    {
        std::string got = ReadProfileString(path, section, key, "default", buffer);
        if (buffer > 0 && got.size() > buffer - 1)
            std::abort();
    }
    const std::string otherBefore = ReadProfileString(path, "Other", "k", "-", 1 << 20);

    if (WriteProfileString(path, section, key, value))
    {
        const std::string back = ReadProfileString(path, section, key, "<missing>", value.size() + 1);
        if (back != value)
        {
            std::fprintf(stderr, "wrote [%s] %s=%s, read back %s\n", section.c_str(), key.c_str(),
                         value.c_str(), back.c_str());
            std::abort();
        }
        if (ReadProfileString(path, "Other", "k", "-", 1 << 20) != otherBefore &&
            !(section.size() == 5 && key.size() == 1))
        {
            std::fprintf(stderr, "writing [%s] %s changed [Other] k\n", section.c_str(), key.c_str());
            std::abort();
        }
    }
    unlink(path.c_str());
    return 0;
}
