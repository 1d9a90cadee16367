/*
 * Resolves the database password, the transport key and the library function key. Each is taken
 * from an environment variable first, then from a key of the program folder's secrets file, then
 * from a built-in fallback. readPrivateFile gives the file's content only when the opened
 * descriptor is a regular file closed to group and others. fromSecretsFile parses that content as
 * key=value lines through StringList. An empty value at either source counts as unset, and
 * TransportKey also rejects values that are not exactly 16 printable characters.
 */
#include "server/core/Secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/text/StringList.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

namespace {

constexpr const char* kDefaultDatabasePassword = "masterkey";
constexpr const char* kDefaultTransportKey = "V4ntryL1bS3rv3r!";
constexpr std::size_t kTransportKeyLength = 16;

// Content of the secrets file when it may be trusted: a regular file that
// only its owner can read or write. Checked on the open file itself, so the
// file cannot be swapped between the test and the read.
std::optional<std::string> readPrivateFile(const std::string& path) {
  // The file is opened before any check, so the checks and the read below concern the same open
  // file even if another is renamed onto the path meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Any group or other permission bit rejects the file: mode 0640 fails, while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    std::fprintf(stderr, "ostrel: ignoring %s: other users may access it (mode %04o); allow its owner only (0600)\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return std::nullopt;
  }
  std::string content;
  std::array<char, 4096> buffer{};
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) content.append(buffer.data(), static_cast<std::size_t>(got));
  ::close(fd);
  // A read error part way through discards what was read rather than returning a truncated file.
  if (got < 0) return std::nullopt;
  return content;
}

std::optional<std::string> fromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> fromSecretsFile(const char* key) {
  std::string appDir = AppDir();
  // AppDir may lack a trailing separator; one is added so the file name joins as a path.
  if (!appDir.empty() && appDir.back() != '/') appDir += '/';
  if (appDir.empty()) return std::nullopt;
  const auto content = readPrivateFile(appDir + kSecretsFileName);
  if (!content) return std::nullopt;
  const text::StringList lines = text::StringList::fromBytes(*content);
  // A key that is absent, or present with an empty value, falls through to the next source.
  if (lines.indexOfName(key) < 0) return std::nullopt;
  std::string value = lines.value(key);
  if (value.empty()) return std::nullopt;
  return value;
}

bool isTransportKey(const std::string& key) {
  if (key.size() != kTransportKeyLength) return false;
  for (char c : key) {
    // Only bytes 0x20 to 0x7E pass. A byte with the high bit set fails either way: it is negative
    // where char is signed and above 0x7E where it is not.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string DatabasePassword() {
  if (auto value = fromEnvironment("OSTREL_SYSDBA_PASSWORD")) return *value;
  if (auto value = fromSecretsFile("SysdbaPassword")) return *value;
  return kDefaultDatabasePassword;
}

std::string LibraryFunctionKey() {
  if (auto value = fromEnvironment("OSTREL_LIBRARY_KEY")) return *value;
  if (auto value = fromSecretsFile("LibraryKey")) return *value;
  // There is no built-in fallback here; the empty result itself tells callers that no key is set.
  return {};
}

std::string TransportKey() {
  if (auto value = fromEnvironment("OSTREL_PC1_KEY")) {
    // A malformed environment value does not end the search: the secrets file and then the default
    // are still tried.
    if (isTransportKey(*value)) return *value;
    std::fprintf(stderr, "ostrel: ignoring OSTREL_PC1_KEY: it must be %zu printable characters\n", kTransportKeyLength);
  }
  if (auto value = fromSecretsFile("Pc1Key")) {
    if (isTransportKey(*value)) return *value;
    std::fprintf(stderr, "ostrel: ignoring Pc1Key of %s: it must be %zu printable characters\n", kSecretsFileName,
                 kTransportKeyLength);
  }
  return kDefaultTransportKey;
}

}  // namespace ostrel::methods
