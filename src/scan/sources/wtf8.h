// File names between Windows's UTF-16 and the scanner's bytes. WTF-8 is
// UTF-8 that also writes a lone UTF-16 surrogate (possible in NTFS names) as
// its three-byte form, so every name converts both ways unchanged; such a
// name is not valid UTF-8, which is how records come to carry path_base64.
#pragma once

#include <string>
#include <string_view>

namespace vauldry::scan {

// UTF-16 to WTF-8: pairs become one four-byte character, lone surrogates
// their three-byte form.
std::string wtf8_of(std::u16string_view utf16);

// WTF-8 (and so UTF-8) to UTF-16; a byte that starts no sequence becomes
// U+FFFD.
std::u16string utf16_of(std::string_view wtf8);

}  // namespace vauldry::scan
