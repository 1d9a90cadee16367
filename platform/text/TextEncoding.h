#pragma once
// The encodings text files are read in, recognised by their byte order
// mark, and the conversion of whole files to and from UTF-8.

#include <string>
#include <string_view>

namespace ostrel::text {

enum class TextEncoding {
  Utf8,     // no byte order mark; also the default for new files
  Utf8Bom,  // EF BB BF
  Utf16Le,  // FF FE
  Utf16Be,  // FE FF
};

struct DecodedText {
  std::string utf8;  // content without the byte order mark
  TextEncoding encoding = TextEncoding::Utf8;
};

// Recognises the byte order mark of `bytes` and converts the rest to UTF-8.
// Text without a mark is taken as UTF-8 and kept byte for byte.
DecodedText decodeText(std::string_view bytes);

// `utf8` in `encoding`, with its byte order mark.
std::string encodeText(std::string_view utf8, TextEncoding encoding);

}  // namespace ostrel::text
