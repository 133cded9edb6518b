// Conversions between the UTF-8 of the layers above and the UTF-16 of the
// wide Windows functions, strict in both directions.
#include "platform/PlatformTextWin.h"

#include <climits>
#include <windows.h>

namespace platform
{

bool Utf8ToWide(const char* text, std::wstring& out)
{
    out.clear();
    if (text == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The copy ends at the first zero byte, so only the overload below can carry a text with zeros
    // inside.
    return Utf8ToWide(std::string(text), out);
}

bool Utf8ToWide(const std::string& text, std::wstring& out)
{
    out.clear();
    // MultiByteToWideChar fails for a length of 0, so without this test an empty text would be
    // reported as an error.
    if (text.empty())
        return true;
    // The Windows call takes an int length, and a negative one such as -1 would mean a
    // zero-terminated text.
    if (text.size() > INT_MAX)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int length = static_cast<int>(text.size());
    // With no buffer the call only counts UTF-16 units: the two bytes C3 A9 give 1. As the length
    // is explicit, no terminator is counted.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0)
        return false; // ERROR_NO_UNICODE_TRANSLATION for a byte string that is not UTF-8
    out.resize(static_cast<size_t>(needed));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &out[0], needed) != needed)
    {
        out.clear();
        return false;
    }
    return true;
}

bool WideToUtf8(const wchar_t* text, size_t length, std::string& out)
{
    out.clear();
    // Tested before the pointer, so a null text of length 0 succeeds with an empty result.
    if (length == 0)
        return true;
    if (text == nullptr || length > INT_MAX)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int n = static_cast<int>(length);
    const int needed =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, n, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return false;
    out.resize(static_cast<size_t>(needed));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, n, &out[0], needed, nullptr, nullptr) !=
        needed)
    {
        out.clear();
        return false;
    }
    return true;
}

bool WideToUtf8(const std::wstring& text, std::string& out)
{
    return WideToUtf8(text.data(), text.size(), out);
}

bool FitsAnsiCodePage(const std::wstring& text)
{
    // WideCharToMultiByte refuses the no-best-fit flag and usedDefault for CP_UTF8, so that code
    // page must be answered before the call.
    if (text.empty() || GetACP() == CP_UTF8)
        return true;
    if (text.size() > INT_MAX)
        return false;
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, &usedDefault);
    return n > 0 && !usedDefault;
}

} // namespace platform
