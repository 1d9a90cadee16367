/*
 * Names and checks the sections, database names and backup names of backup and restore requests,
 * finds a library's newest backup by the server's naming pattern, and wraps the shared request
 * file. Each read opens and parses the file afresh. Changes go through a cross-process lock file
 * whose turn is a Lock object, and the write and erase forms that take a Lock let a caller keep
 * that turn over several reads and writes. DiscardRequestsOf uses this to turn a deleted library's
 * waiting flags from "y" to "n" in one turn.
 */
#include "server/core/BackupRequests.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/fs/ProcessLock.h"
#include "platform/text/AsciiText.h"
#include "platform/text/IniFile.h"
#include "platform/text/Utf8.h"
#include "server/core/LibraryFileName.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

namespace {

// A part of a section name: a plain name without brackets, and without
// blanks at its ends (the ini reader trims them).
bool isSectionPart(const std::string& part) {
  // Brackets would open or end a section header, and blanks at the ends would be trimmed on
  // reading. So " db.fdb" is refused, because trimming shortens it.
  if (!fs::isPlainName(part)) return false;
  if (part.find_first_of("[]") != std::string::npos) return false;
  return text::trimBlanks(part).size() == part.size();
}

bool hasExtension(const std::string& name, const std::string& extension) {
  // The name must be longer than the extension, so ".zip" alone is no match. The tail compares
  // without case, so "a.ZIP" matches ".zip".
  return name.size() > extension.size() &&
         text::equalsIgnoreCase(std::string_view(name).substr(name.size() - extension.size()), extension);
}

text::IniFile openIni(const std::string& path) { return text::IniFile(path, text::SectionCase::Exact); }

}  // namespace

std::string RequestSectionName(const RequestTarget& target) {
  return target.accountId.empty() ? target.name : target.accountId + "/" + target.name;
}

std::optional<RequestTarget> ParseRequestSection(const std::string& section) {
  RequestTarget target;
  // Splits at the first '/': "acme/db3.fdb" gives account "acme" and name "db3.fdb". Without a
  // slash the account stays empty, which means the main library.
  const auto slash = section.find('/');
  if (slash == std::string::npos) {
    target.name = section;
  } else {
    target.accountId = section.substr(0, slash);
    target.name = section.substr(slash + 1);
    if (!isSectionPart(target.accountId)) return std::nullopt;
  }
  if (!isSectionPart(target.name)) return std::nullopt;
  return target;
}

bool IsRequestDatabaseName(const std::string& name) {
  return isLibraryFileName(name) && text::isValidUtf8(name) && isSectionPart(name) &&
         name.find("..") == std::string::npos;
}

bool IsRequestBackupName(const std::string& name, const std::vector<std::string>& extensions) {
  // Empty asks for the newest backup and passes before any other test.
  if (name.empty()) return true;
  if (!fs::isPlainName(name) || name.find("..") != std::string::npos) return false;
  // A name no backup file can have.
  if (name.size() > kMaxLibraryFileNameBytes || !text::isValidUtf8(name)) return false;
  // With no extensions given, every non-empty name fails.
  for (const std::string& extension : extensions)
    if (hasExtension(name, extension)) return true;
  return false;
}

std::string RequestLibrary(const RequestTarget& target, const std::string& library) {
  // A data section takes its library from the "Library" value, so target "acme/data" with
  // "db3.fdb" gives "db3.fdb". The result is checked again, so a bad value gives empty.
  const std::string name = target.name == kDataRequestSection ? library : target.name;
  return IsRequestDatabaseName(name) ? name : std::string();
}

bool IsBackupNameOf(const std::string& name, const std::string& libraryFile, const std::string& extension) {
  const std::string stem = fs::changeFileExt(libraryFile, "");
  constexpr std::size_t kDateDigits = 8;
  // Checking the length first keeps the indexes below in range. For "db3.fdb" and ".zip" the stem
  // is "db3", and a match such as "db3_12345678.zip" has 3 + 1 + 8 + 4 = 16 bytes.
  if (name.size() != stem.size() + 1 + kDateDigits + extension.size()) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_') return false;
  for (std::size_t i = stem.size() + 1; i < stem.size() + 1 + kDateDigits; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // Unlike hasExtension, this ends_with is exact in case.
  return name.ends_with(extension);
}

std::string NewestBackupOf(const std::string& backupDir, const std::string& libraryFile, const std::string& extension,
                           const std::function<bool(const std::string& path)>& accept) {
  std::string newest;
  std::filesystem::file_time_type newestTime{};
  std::error_code ec;
  std::filesystem::directory_iterator entries(backupDir, ec);
  // An error opening or stepping the folder ends the walk quietly, keeping what was found so far.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (!IsBackupNameOf(name, libraryFile, extension)) continue;
    std::error_code statError;
    const auto time = entries->last_write_time(statError);
    if (statError || !entries->is_regular_file(statError)) continue;
    // Only a strictly newer time replaces the best, so accept runs only for files that would win.
    // Of equal times, the one met first stays.
    if (!newest.empty() && time <= newestTime) continue;
    if (accept && !accept(backupDir + name)) continue;
    newest = name;
    newestTime = time;
  }
  return newest;
}

struct BackupRequestFile::Lock::Held {
  explicit Held(const std::string& path) : lock(path, fs::ProcessLock::Wait::UntilFree) {}
  fs::ProcessLock lock;
};

BackupRequestFile::Lock::Lock(const BackupRequestFile& file) : held_(std::make_unique<Held>(file.lockPath_)) {}

// Defined here, where Held is complete, as unique_ptr needs the full type to destroy it.
BackupRequestFile::Lock::~Lock() = default;

BackupRequestFile::BackupRequestFile(const std::string& appDir)
    : path_(appDir + kBackupRequestIniName), lockPath_(appDir + kBackupRequestLockName) {}

bool BackupRequestFile::exists() const {
  std::error_code ec;
  return std::filesystem::exists(path_, ec);
}

// Reads need no lock: every change replaces the file whole by a rename.
std::vector<std::string> BackupRequestFile::sections() const { return openIni(path_).sectionNames(); }

std::string BackupRequestFile::read(const std::string& section, const std::string& key) const {
  // Each call opens and parses the file again, so without a Lock two reads may see different
  // versions.
  return openIni(path_).readString(section, key, "");
}

void BackupRequestFile::write(const std::string& section, const std::string& key, const std::string& value) {
  const Lock held(*this);
  write(held, section, key, value);
}

// The Lock is not used here; it only shows that the caller holds the turn.
void BackupRequestFile::write(const Lock& /*held*/, const std::string& section, const std::string& key,
                              const std::string& value) {
  if (!openIni(path_).writeString(section, key, value))
    throw std::runtime_error("Cannot write " + path_ + ".");
}

std::size_t BackupRequestFile::eraseFinished(const Lock& /*held*/,
                                             const std::function<bool(const std::string& section)>& removable) {
  text::IniFile ini = openIni(path_);
  std::size_t erased = 0;
  for (const std::string& section : ini.sectionNames()) {
    bool pending = false;
    // A section is pending while any of the three flags is "y"; "n" or a missing flag counts as
    // finished.
    for (const char* key : {kRequestKeyBackup, kRequestKeyRestore, kRequestKeyDataRestore})
      pending = pending || ini.readString(section, key, "") == kRequestFlagOn;
    if (pending || !removable(section)) continue;
    if (!ini.eraseSection(section)) throw std::runtime_error("Cannot write " + path_ + ".");
    ++erased;
  }
  return erased;
}

void DiscardRequestsOf(const std::string& appDir, const std::string& accountId, const std::string& library) {
  try {
    BackupRequestFile requests(appDir);
    if (!requests.exists()) return;
    // One turn covers all the reads and writes below, so no flag changes between reading "y" and
    // writing "n".
    const BackupRequestFile::Lock held(requests);
    for (const std::string& section : requests.sections()) {
      const auto target = ParseRequestSection(section);
      if (!target || target->accountId != accountId) continue;
      // RequestLibrary matches both the database's own section and a data section whose "Library"
      // is this file.
      if (RequestLibrary(*target, requests.read(section, kRequestKeyLibrary)) != library) continue;
      for (const char* key : {kRequestKeyBackup, kRequestKeyRestore, kRequestKeyDataRestore}) {
        if (requests.read(section, key) != kRequestFlagOn) continue;
        requests.write(held, section, key, kRequestFlagDone);
        std::cerr << "ostrel: the request " << key << " of [" << section << "] in " << requests.path()
                  << " is discarded: the library " << library << " was deleted" << std::endl;
      }
    }
  } catch (const std::exception& e) {
    // Errors are only reported, so the library's deletion goes on.
    std::cerr << "ostrel: the requests of the deleted library " << library << " cannot be discarded: " << e.what()
              << std::endl;
  }
}

std::string RunnerLockPath(const std::string& appDir) { return appDir + kRunnerLockName; }

// For example, "last_backup.log" is worked on as "last_backup.log.part".
std::string WorkingLogPath(const std::string& resultLog) { return resultLog + ".part"; }

}  // namespace ostrel::methods
