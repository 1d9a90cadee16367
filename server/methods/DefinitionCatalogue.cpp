#include "server/methods/DefinitionCatalogue.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/fs/ProcessLock.h"
#include "platform/text/AsciiText.h"
#include "platform/text/IniFile.h"
#include "server/methods/NamedLocks.h"

namespace ostrel::methods {

namespace {

NamedLocks& catalogueLocks() {
  static NamedLocks locks;
  return locks;
}

// The turn of one change of the catalogue `path`: the threads of this
// process take turns through its named lock, the server processes that
// share the data folder through a lock on that folder (the file itself is
// replaced at every change and cannot carry one). Throws
// std::runtime_error when the folder cannot be locked.
class ChangeTurn {
 public:
  explicit ChangeTurn(const std::string& path)
      : threads_(catalogueLocks().lockFor(lockNameOfPath(path))),
        processes_(folderOf(path), fs::ProcessLock::Wait::UntilFree) {}

 private:
  static std::string folderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
  }

  std::lock_guard<std::mutex> threads_;
  fs::ProcessLock processes_;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The problems a section and a key share.
std::string nameProblem(std::string_view text, const char* what) {
  if (text.size() > kMaxCatalogueNameBytes) return std::string(what) + " is too long";
  for (const char c : text)
    if (isControl(c) && c != '\t') return std::string(what) + " holds a line break or control character";
  if (!text.empty() && (isBlank(text.front()) || isBlank(text.back())))
    return std::string(what) + " begins or ends with a blank";
  return {};
}

std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// An existing file that cannot be read would be taken for an empty one and
// overwritten with a single entry.
bool unreadable(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  return !in.is_open();
}

}  // namespace

std::string catalogueSectionProblem(std::string_view category) {
  if (std::string problem = nameProblem(category, "the category"); !problem.empty()) return problem;
  if (category.find(']') != std::string_view::npos) return "the category holds \"]\"";
  return {};
}

std::string catalogueKeyProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (std::string problem = nameProblem(name, "the name"); !problem.empty()) return problem;
  if (name.find('=') != std::string_view::npos) return "the name holds \"=\"";
  if (name.front() == '[' || name.front() == ';' || name.front() == '#')
    return "the name begins with \"[\", \";\" or \"#\"";
  return {};
}

std::string encodeCatalogueValue(std::string_view value) {
  const bool plain = value.find_first_of("\r\n") == std::string_view::npos && !value.starts_with('\\');
  if (plain) return std::string(value);
  std::string stored = "\\";
  stored.reserve(value.size() + value.size() / 8 + 1);
  for (const char c : value) {
    switch (c) {
      case '\\': stored += "\\\\"; break;
      case '\r': stored += "\\r"; break;
      case '\n': stored += "\\n"; break;
      default: stored += c;
    }
  }
  return stored;
}

std::string decodeCatalogueValue(std::string_view stored) {
  if (!stored.starts_with('\\')) return std::string(stored);
  stored.remove_prefix(1);
  std::string value;
  value.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '\\' || i + 1 == stored.size()) {
      value += stored[i];
      continue;
    }
    const char next = stored[++i];
    if (next == 'r') value += '\r';
    else if (next == 'n') value += '\n';
    else if (next == '\\') value += '\\';
    else value += std::string{'\\', next};
  }
  return value;
}

namespace {

// Whether the entry (its value as stored) is refused: a section or key the
// file cannot hold, or a file that would grow too large.
bool entryRefused(const std::string& path, std::string_view category, std::string_view name,
                  const std::string& stored) {
  if (!catalogueSectionProblem(category).empty() || !catalogueKeyProblem(name).empty()) return true;
  // "[category]", "name=value", each with CR LF.
  const std::uintmax_t entryBytes = category.size() + name.size() + stored.size() + 7;
  return fileSize(path) + entryBytes > kMaxCatalogueFileBytes;
}

}  // namespace

bool catalogueEntryFits(const std::string& path, std::string_view category, std::string_view name,
                        std::string_view value) {
  if (value.size() > kMaxCatalogueValueBytes) return false;
  std::lock_guard lock(catalogueLocks().lockFor(lockNameOfPath(path)));
  return !entryRefused(path, category, name, encodeCatalogueValue(value));
}

std::string catalogueKeySpelling(const std::string& path, std::string_view category, std::string_view name) {
  std::lock_guard lock(catalogueLocks().lockFor(lockNameOfPath(path)));
  for (const text::IniEntry& entry : text::IniFile(path).sectionValues(category))
    if (text::equalsIgnoreCase(entry.key, name)) return entry.key;
  return {};
}

CatalogueWrite writeCatalogueEntry(const std::string& path, std::string_view category, std::string_view name,
                                   std::string_view value) {
  if (value.size() > kMaxCatalogueValueBytes) return CatalogueWrite::Refused;
  const std::string stored = encodeCatalogueValue(value);

  std::optional<ChangeTurn> turn;
  try {
    turn.emplace(path);
  } catch (const std::runtime_error&) {
    return CatalogueWrite::Failed;  // no folder to write the file in
  }
  if (entryRefused(path, category, name, stored)) return CatalogueWrite::Refused;
  if (unreadable(path)) return CatalogueWrite::Failed;
  text::IniFile ini(path);
  return ini.writeString(category, name, stored) ? CatalogueWrite::Written : CatalogueWrite::Failed;
}

bool removeCatalogueEntry(const std::string& path, std::string_view category, std::string_view name) {
  std::optional<ChangeTurn> turn;
  try {
    turn.emplace(path);
  } catch (const std::runtime_error&) {
    return false;
  }
  if (unreadable(path)) return false;
  text::IniFile ini(path);
  return ini.deleteKey(category, name);
}

}  // namespace ostrel::methods
