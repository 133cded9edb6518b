// Inside the Windows platform only: the texts of the layers above (paths,
// settings, names), which are UTF-8 bytes, turned into the UTF-16 of the
// system's wide functions and back. Every path, setting and object name goes
// to Windows through a wide function, so letters outside the ANSI code page
// keep their meaning (an A function would turn them into '?', or best-fit
// them into other letters and so into another, existing file). Any thread may
// call these functions.
#pragma once

#include <cstddef>
#include <string>

namespace platform
{

// UTF-8 to UTF-16. False, with ERROR_NO_UNICODE_TRANSLATION as the thread's
// last error, when text is not valid UTF-8: such a text is refused, never
// read in the ANSI code page as a name of something else. A null text fails
// with ERROR_INVALID_PARAMETER.
bool Utf8ToWide(const char* text, std::wstring& out);
bool Utf8ToWide(const std::string& text, std::wstring& out);

// UTF-16 to UTF-8. False when text is not valid UTF-16 (a lone surrogate),
// which has no UTF-8 form.
bool WideToUtf8(const wchar_t* text, size_t length, std::string& out);
bool WideToUtf8(const std::wstring& text, std::string& out);

// Whether the ANSI code page holds every letter of text exactly (no default
// character, no best-fit): true for every text when that code page is UTF-8.
bool FitsAnsiCodePage(const std::wstring& text);

} // namespace platform
