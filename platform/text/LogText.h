#pragma once
// Text a client chose (a filter id, a method or provider name, a property
// value, an error text built from its input) on its way into a log line or
// an error reply. Unescaped, a line break in it forges a log line and a
// terminal escape rewrites the screen of whoever reads the log; uncut, one
// 4 MB greeting writes a 4 MB line.
//
//   log("Unknown method " + quotedForLog(name) + ".");
//     -> Unknown method "Drop\nTABLE"... (4194304 bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::text {

// How much of a client's text a log line or an error reply shows.
inline constexpr std::size_t kLogTextBytes = 200;

// `text` between double quotes, on one line and told apart from the words
// around it:
//  - '"' and '\' get a backslash; tab, line feed and carriage return read
//    \t, \n and \r;
//  - the other control characters (C0, DEL) read \xNN; C1 controls, the
//    line and paragraph separators and the bidirectional controls (which
//    reorder what a terminal shows) read \uXXXX;
//  - bytes that are not UTF-8 read \xNN; other UTF-8 stays as it is;
//  - past `maxBytes` bytes of `text` (cut at a character boundary) the rest
//    is left out and the cut shows the whole size: "abc"... (4194304 bytes).
std::string quotedForLog(std::string_view text, std::size_t maxBytes = kLogTextBytes);

// The same cut and escapes of control characters and bad bytes, without
// the quotes and without escaping '"' and '\': for a line or a table cell
// that holds client text among other words, so that it stays one line of
// bounded length.
std::string escapedForLog(std::string_view text, std::size_t maxBytes = 10 * kLogTextBytes);

}  // namespace ostrel::text
