#pragma once
// UTF-8 checks and conversions between UTF-8 and UTF-16 byte sequences.

#include <string>
#include <string_view>

namespace ostrel::text {

// `bytes` as valid UTF-8: every ill-formed sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, values above
// U+10FFFF) becomes U+FFFD, one per maximal ill-formed subpart.
std::string toValidUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The code point that starts at `pos`, moving `pos` past it. On an
// ill-formed sequence `ok` is false, the result is U+FFFD and `pos` moves
// past the sequence's maximal ill-formed subpart (at least one byte).
// `pos` must be below bytes.size().
char32_t decodeUtf8At(std::string_view bytes, std::size_t& pos, bool& ok);

// UTF-16 code units (little- or big-endian bytes, no byte order mark) as
// UTF-8; unpaired surrogates and a trailing odd byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

// UTF-8 text as UTF-16 bytes (no byte order mark); ill-formed UTF-8 turns
// into U+FFFD first.
std::string utf8ToUtf16(std::string_view utf8, bool bigEndian);

}  // namespace ostrel::text
