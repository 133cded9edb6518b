// Form-style percent-encoding of URL texts and its decoder. Pure functions:
// any thread may call them.
#pragma once

#include <cstddef>
#include <string>

// Encodes the bytes of text before its first NUL: letters, digits and
// "-_.!~*'()" stay, a space becomes "+", every other byte "%" and two
// upper-case hexadecimal digits.
std::string URLEncode(const std::string& text);

// The byte-level encoder: writes the encoded src and a NUL into dst. dstSize
// must be at least 3 * strlen(src) + 1; a smaller buffer gets the encoded
// bytes that fit whole, then the NUL.
void EncodeURLText(const char* src, char* dst, size_t dstSize);

// Decodes form-style text: "+" becomes a space, "%" with two hexadecimal
// digits (either case) the byte they give; a "%" without two such digits
// becomes "?" and only the "%" is consumed; every other byte is copied.
std::string URLDecode(const std::string& text);
