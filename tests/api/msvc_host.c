/* A host built as an MSVC program would be: compiled for the MSVC ABI and
 * linked against the MSVC-style import library KestrumClient.lib, with no C
 * run-time at all. Its entry point returns 42 (the process exit code) when
 * both exports were reached through the import library and RequestURL of an
 * empty or null URL gave an empty text; any other code, or a crash, fails. */
#include "KestrumClient.h"

int __cdecl HostEntry(void)
{
    const char* empty = RequestURL("");
    const char* none = RequestURL(0);
    if (empty == 0 || none == 0 || empty[0] != '\0' || none[0] != '\0')
        return 1;
    StopKestrumClient(); /* no client was started: returns at once */
    return 42;
}
