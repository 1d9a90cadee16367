#include "platform/text/TextEncoding.h"

#include "platform/text/Utf8.h"

namespace ostrel::text {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

}  // namespace

DecodedText decodeText(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) {
    return {std::string(bytes.substr(kUtf8Bom.size())), TextEncoding::Utf8Bom};
  }
  if (bytes.starts_with(kUtf16LeBom)) {
    return {utf16ToUtf8(bytes.substr(kUtf16LeBom.size()), false), TextEncoding::Utf16Le};
  }
  if (bytes.starts_with(kUtf16BeBom)) {
    return {utf16ToUtf8(bytes.substr(kUtf16BeBom.size()), true), TextEncoding::Utf16Be};
  }
  return {std::string(bytes), TextEncoding::Utf8};
}

std::string encodeText(std::string_view utf8, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8Bom:
      return std::string(kUtf8Bom) + std::string(utf8);
    case TextEncoding::Utf16Le:
      return std::string(kUtf16LeBom) + utf8ToUtf16(utf8, false);
    case TextEncoding::Utf16Be:
      return std::string(kUtf16BeBom) + utf8ToUtf16(utf8, true);
    case TextEncoding::Utf8:
      break;
  }
  return std::string(utf8);
}

}  // namespace ostrel::text
