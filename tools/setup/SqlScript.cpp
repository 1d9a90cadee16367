#include "tools/setup/SqlScript.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "tools/setup/SetupError.h"

namespace ostrel::setup {

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The blank-separated words of `text`, upper-cased.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(upper(text.substr(start, i - start)));
  }
  return out;
}

// isql commands that are not SQL and that a statement-by-statement run
// does without.
bool isIsqlCommand(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  if (w[0] == "COMMIT" || w[0] == "ROLLBACK") return w.size() == 1 || (w.size() == 2 && w[1] == "WORK");
  if (w[0] != "SET" || w.size() < 2) return false;
  static constexpr std::array<std::string_view, 20> kIsqlSettings = {
      "SQL",  "NAMES", "AUTODDL", "ECHO",   "BAIL",     "LIST",     "STATS",         "PLAN",       "PLANONLY", "COUNT",
      "TIME", "BLOB",  "BLOBDISPLAY", "ROWCOUNT", "WIDTH", "HEADING", "SQLDA_DISPLAY", "NOWARNINGS", "WARNINGS", "WNG"};
  return std::find(kIsqlSettings.begin(), kIsqlSettings.end(), w[1]) != kIsqlSettings.end();
}

}  // namespace

std::vector<std::string> splitSqlScript(std::string_view script) {
  std::vector<std::string> statements;
  std::string terminator = ";";
  std::string current;

  auto finishStatement = [&] {
    std::string text = trimmed(current);
    current.clear();
    if (text.empty()) return;
    const std::vector<std::string> w = words(text);
    if (w.size() >= 2 && w[0] == "SET" && w[1] == "TERM") {
      // "SET TERM ^ ;" ends with the old terminator; the new one is the
      // word after TERM, taken as written.
      size_t pos = upper(text).find("TERM") + 4;
      std::string rest = trimmed(std::string_view(text).substr(pos));
      if (rest.empty()) throw SetupError(SetupError::Kind::Script, "SET TERM without a terminator");
      size_t end = 0;
      while (end < rest.size() && !isBlank(rest[end])) ++end;
      terminator = rest.substr(0, end);
      return;
    }
    if (isIsqlCommand(w)) return;
    statements.push_back(std::move(text));
  };

  size_t i = 0;
  const size_t n = script.size();
  while (i < n) {
    const char c = script[i];
    if (c == '-' && i + 1 < n && script[i + 1] == '-') {
      while (i < n && script[i] != '\n') ++i;
      current += ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && script[i + 1] == '*') {
      size_t close = script.find("*/", i + 2);
      if (close == std::string_view::npos) throw SetupError(SetupError::Kind::Script, "unterminated /* comment");
      i = close + 2;
      current += ' ';
      continue;
    }
    if (c == '\'' || c == '"') {
      // Quoted text runs to the next lone quote of the same kind; a doubled
      // quote stands for one quote character inside it.
      size_t j = i + 1;
      for (;;) {
        if (j >= n) throw SetupError(SetupError::Kind::Script, std::string("unterminated ") + c + " quote");
        if (script[j] == c) {
          if (j + 1 < n && script[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      current.append(script.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (script.substr(i, terminator.size()) == terminator) {
      i += terminator.size();
      finishStatement();
      continue;
    }
    current += c;
    ++i;
  }
  finishStatement();
  return statements;
}

}  // namespace ostrel::setup
