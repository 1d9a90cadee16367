#include "platform/text/LogText.h"

#include <cstdio>

#include "platform/text/Utf8.h"

namespace ostrel::text {

namespace {

bool hiddenCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F)                      // C1 controls
         || cp == 0x2028 || cp == 0x2029                 // line and paragraph separators
         || cp == 0x200E || cp == 0x200F || cp == 0x061C  // direction marks
         || (cp >= 0x202A && cp <= 0x202E)               // embeddings and overrides
         || (cp >= 0x2066 && cp <= 0x2069)               // isolates
         || cp == 0xFEFF;                                // zero-width no-break space
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

std::string escaped(std::string_view text, std::size_t maxBytes, bool quoted) {
  std::string out;
  if (quoted) out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    bool ok = true;
    const char32_t cp = decodeUtf8At(text, next, ok);
    if (next > maxBytes) break;
    if (!ok) {
      for (std::size_t i = pos; i < next; ++i) appendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if (hiddenCodePoint(cp)) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
    } else if (quoted && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(pos, next - pos));
    }
    pos = next;
  }
  if (quoted) out += '"';
  if (pos < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace

std::string quotedForLog(std::string_view text, std::size_t maxBytes) {
  return escaped(text, maxBytes, true);
}

std::string escapedForLog(std::string_view text, std::size_t maxBytes) {
  return escaped(text, maxBytes, false);
}

}  // namespace ostrel::text
