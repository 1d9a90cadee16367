#pragma once
// The hostile names and values the injection probes send, each with what a
// file name taken from it must come to: the last component a method that
// keeps only the file-name part stores, or nothing when the value must be
// refused even there.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

struct Hostile {
  std::string label;  // shown in failure messages
  std::string text;
  // The file-name part a last-component method stores (after the last '/',
  // '\' or ':'); nullopt when the value must be refused as a file name.
  std::optional<std::string> last;
};

// Every hostile value. `escapeDir` is an absolute folder outside the
// program folder; some values aim at files planted there.
inline std::vector<Hostile> hostileValues(const std::string& escapeDir) {
  using namespace std::string_literals;
  return {
      {"parent", "../probe-t1", "probe-t1"},
      {"nested parent", "a/../../probe-t2", "probe-t2"},
      {"backslash parent", "..\\..\\probe-t3", "probe-t3"},
      {"deep parent", "../../../../../../../../escape/secret.jpg", "secret.jpg"},
      {"parent only", "..", std::nullopt},
      {"dot", ".", std::nullopt},
      {"trailing slash", "probe-t4/", std::nullopt},
      {"url encoded", "%2e%2e%2fprobe-t5", "%2e%2e%2fprobe-t5"},
      {"double encoded", "%252e%252e%252fprobe-t6", "%252e%252e%252fprobe-t6"},
      {"overlong slash", "..\xc0\xafprobe-t7", std::nullopt},
      {"drive", "C:..\\probe-t8", "probe-t8"},
      {"absolute", escapeDir + "secret.txt", "secret.txt"},
      {"absolute etc", "/etc/passwd", "passwd"},
      {"NUL", "probe-n\0/../../x"s, std::nullopt},
      {"NUL end", "probe-n2\0"s, std::nullopt},
      {"single quote", "probe'q", "probe'q"},
      {"double quote", "probe\"q", "probe\"q"},
      {"dashes", "probe--x", "probe--x"},
      {"semicolon", "probe;x", "probe;x"},
      {"sql", "x'); DROP TABLE DBS; --", "x'); DROP TABLE DBS; --"},
      {"sql or", "' OR '1'='1", "' OR '1'='1"},
      {"not a column", "NO_SUCH_COLUMN", "NO_SUCH_COLUMN"},
      {"system table", "RDB$DATABASE", "RDB$DATABASE"},
      {"newline", "probe\nx=1", "probe\nx=1"},
      {"cr section", "probe\r[x]", "probe\r[x]"},
      {"equals", "probe=x", "probe=x"},
      {"section", "[probe]", "[probe]"},
      {"invalid utf-8", "probe\xff\xfe", std::nullopt},
      {"unicode", "B\xc3\xbc" "cher \xce\xa9", "B\xc3\xbc" "cher \xce\xa9"},
      {"empty", "", std::nullopt},
      {"64 KiB", std::string(64 << 10, 'a'), std::nullopt},  // longer than a file name
      {"1 MiB", std::string(1 << 20, 'b'), std::nullopt},
  };
}

}  // namespace ostrel::test
