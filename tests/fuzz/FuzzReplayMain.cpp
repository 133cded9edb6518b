// Replay driver for builds without libFuzzer: runs the target once over each
// file named on the command line and each file of each directory named.
// Arguments that start with '-' (libFuzzer options) are ignored.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each argument that is not an option reaches the target through RunFile, directly or from a
// directory listing, and one unreadable file or empty directory makes the exit status 1 without
// stopping the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target that defines no initializer still links; the address is then null, which main
// tests before the call.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace
{

bool RunFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    unsigned runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-')
            continue;
        // With an error code, a missing path yields false instead of throwing, so RunFile gets it
        // and reports it.
        std::error_code error;
        if (std::filesystem::is_directory(arg, error))
        {
            std::vector<std::filesystem::path> files;
            // Subdirectories are not entered.
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            if (files.empty())
            {
                std::fprintf(stderr, "empty corpus %s\n", arg.c_str());
                ok = false;
            }
            // RunFile stands left of && so that it still runs after an earlier failure.
            for (const auto& file : files)
                ok = RunFile(file) && ok, ++runs;
        }
        else
        {
            ok = RunFile(arg) && ok;
            ++runs;
        }
    }
    std::fprintf(stderr, "replayed %u inputs\n", runs);
    // Zero runs count as failure, for instance when only options were given.
    return ok && runs > 0 ? 0 : 1;
}
