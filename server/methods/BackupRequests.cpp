/*
 * Builds and parses the "account/name" section names of the backup request file, checks the
 * database and backup names a client may put there, and wraps that ini file with a lock held on a
 * separate lock file. The Lock object is the cross-process step: the write and eraseFinished
 * overloads that take one do not lock themselves, so a caller can count sections and then write
 * under one hold. The one-argument write takes the lock just for itself. Reads open the ini anew
 * on each call.
 */
#include "server/methods/BackupRequests.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/fs/ProcessLock.h"
#include "platform/text/AsciiText.h"
#include "platform/text/IniFile.h"
#include "platform/text/Utf8.h"
#include "server/methods/LibraryFileName.h"
#include "server/methods/ServerGlobals.h"

namespace ostrel::methods {

namespace {

// A part of a section name: a plain name without brackets, and without
// blanks at its ends (the ini reader trims them).
bool isSectionPart(const std::string& part) {
  if (!fs::isPlainName(part)) return false;
  if (part.find_first_of("[]") != std::string::npos) return false;
  // Compares lengths after trimming, so " db1.fdb" or "db1.fdb " is refused rather than being
  // silently read back as a different name.
  return text::trimBlanks(part).size() == part.size();
}

bool hasExtension(const std::string& name, const std::string& extension) {
  // Strictly longer: a name that is only the extension, such as ".fdb", has no stem and fails; the
  // case is ignored, so "DB1.FDB" matches ".fdb".
  return name.size() > extension.size() &&
         text::equalsIgnoreCase(std::string_view(name).substr(name.size() - extension.size()), extension);
}

text::IniFile openIni(const std::string& path) { return text::IniFile(path, text::SectionCase::Exact); }

}  // namespace

std::string RequestSectionName(const RequestTarget& target) {
  // An empty account id gives the bare name, which ParseRequestSection reads back with an empty
  // accountId; {"a1", "db1.fdb"} gives "a1/db1.fdb".
  return target.accountId.empty() ? target.name : target.accountId + "/" + target.name;
}

std::optional<RequestTarget> ParseRequestSection(const std::string& section) {
  RequestTarget target;
  // Splits at the first '/', so in "a/b/c" the rest, "b/c", must still pass isSectionPart as the
  // name.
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
  // An empty name is accepted: ScheduleBackupRestore then looks for the library's newest backup
  // instead of a named one.
  if (name.empty()) return true;
  if (!fs::isPlainName(name) || name.find("..") != std::string::npos) return false;
  // A name no backup file can have.
  if (name.size() > kMaxLibraryFileNameBytes || !text::isValidUtf8(name)) return false;
  for (const std::string& extension : extensions)
    if (hasExtension(name, extension)) return true;
  return false;
}

struct BackupRequestFile::Lock::Held {
  // The ProcessLock is taken with the UntilFree wait, so building a Lock waits until no other
  // holder has the lock file.
  explicit Held(const std::string& path) : lock(path, fs::ProcessLock::Wait::UntilFree) {}
  fs::ProcessLock lock;
};

// The lock sits on lockPath_, not on path_, the file that writes change.
BackupRequestFile::Lock::Lock(const BackupRequestFile& file) : held_(std::make_unique<Held>(file.lockPath_)) {}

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
  return openIni(path_).readString(section, key, "");
}

void BackupRequestFile::write(const std::string& section, const std::string& key, const std::string& value) {
  const Lock held(*this);
  write(held, section, key, value);
}

void BackupRequestFile::write(const Lock& /*held*/, const std::string& section, const std::string& key,
                              const std::string& value) {
  // The Lock argument is unused; it only shows that the caller holds one. A failed writeString
  // becomes a runtime_error.
  if (!openIni(path_).writeString(section, key, value))
    throw std::runtime_error("Cannot write " + path_ + ".");
}

std::size_t BackupRequestFile::eraseFinished(const Lock& /*held*/,
                                             const std::function<bool(const std::string& section)>& removable) {
  text::IniFile ini = openIni(path_);
  std::size_t erased = 0;
  for (const std::string& section : ini.sectionNames()) {
    bool pending = false;
    // A section still waiting for the runner (any of the three flags on) is kept whatever
    // `removable` says.
    for (const char* key : {kRequestKeyBackup, kRequestKeyRestore, kRequestKeyDataRestore})
      pending = pending || ini.readString(section, key, "") == kRequestFlagOn;
    if (pending || !removable(section)) continue;
    if (!ini.eraseSection(section)) throw std::runtime_error("Cannot write " + path_ + ".");
    ++erased;
  }
  return erased;
}

std::string RunnerLockPath(const std::string& appDir) { return appDir + kRunnerLockName; }

// A result log "x.log" is built as "x.log.part".
std::string WorkingLogPath(const std::string& resultLog) { return resultLog + ".part"; }

}  // namespace ostrel::methods
