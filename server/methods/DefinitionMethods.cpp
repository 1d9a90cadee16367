// Report, label, view and statistic definitions: report and label files
// with their catalogue entries, and named SQL texts for custom views and
// statistics, all in the data folder of the session's selected library.
// Clients read them back through the bundle of that folder.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rpc/Streams.h"
#include "server/methods/DefinitionCatalogue.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

namespace {

constexpr const char* kReportsIniName = "reports.ini";
constexpr const char* kLabelsIniName = "labels.ini";
constexpr const char* kReportExtension = ".rpt";
constexpr const char* kLabelExtension = ".lab";

// The longest report or label name: with its extension it stays within
// the file system's 255 bytes.
constexpr std::size_t kMaxFileNameBytes = 250;
// The largest report or label file kept.
constexpr std::uint64_t kMaxDefinitionFileBytes = 64u << 20;
constexpr std::size_t kCopyBlockBytes = 64u << 10;

std::atomic<unsigned> nextUploadNumber{0};

// Whether a report or label name a client sent names a file of the data
// folder itself: not empty, not absolute, no folder separators, no "..",
// no NUL, and short enough for a file name.
bool isDefinitionFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileNameBytes) return false;
  if (name.front() == '/' || name.find("..") != std::string::npos) return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// A name the catalogue and the folder can both hold.
bool isStorableName(const std::string& name) {
  return isDefinitionFileName(name) && catalogueKeyProblem(name).empty();
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies `source` into `path` through a temporary file beside it that is
// renamed over `path` only once every byte is on disk: a failed upload
// keeps the file that was there. False for a stream larger than the limit
// or any read or write failure.
bool storeStream(rpc::ByteSource& source, const std::string& path) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".upload" + std::to_string(::getpid()) + "-" + std::to_string(nextUploadNumber++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = true;
  try {
    std::vector<char> buffer(kCopyBlockBytes);
    std::uint64_t total = 0;
    for (;;) {
      const std::size_t n = source.read(buffer.data(), buffer.size());
      if (n == 0) break;
      total += n;
      if (total > kMaxDefinitionFileBytes || !writeAll(fd, buffer.data(), n)) {
        ok = false;
        break;
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool TServerMethods1::uploadDefinitionFile(const std::string& name, const std::string& description,
                                           const std::string& category, rpc::ByteSource* file,
                                           const char* catalogueName, const char* extension) {
  if (file == nullptr || !isStorableName(name)) return false;
  if (!catalogueSectionProblem(category).empty() || description.size() > kMaxCatalogueValueBytes) return false;
  const std::string folder = account_->folders().DataDbDir;
  if (folder.empty()) return false;
  // The entry is kept even when the file cannot be stored; a catalogue
  // that cannot be written does not stop the file.
  if (writeCatalogueEntry(folder + catalogueName, category, name, description) == CatalogueWrite::Refused)
    return false;
  return storeStream(*file, folder + name + extension);
}

bool TServerMethods1::deleteDefinitionFile(const std::string& name, const std::string& category,
                                           const char* catalogueName, const char* extension) {
  if (!isStorableName(name)) return false;
  const std::string folder = account_->folders().DataDbDir;
  if (folder.empty()) return false;
  removeCatalogueEntry(folder + catalogueName, category, name);
  // Exactly the file the upload stored, a dot in the name or not. Whether
  // it was there is not examined.
  ::unlink((folder + name + extension).c_str());
  return true;
}

bool TServerMethods1::storeDefinitionText(const std::string& sql, const std::string& name,
                                          const std::string& category, const char* catalogueName) {
  const std::string folder = account_->folders().DataDbDir;
  if (!folder.empty()) {
    switch (writeCatalogueEntry(folder + catalogueName, category, name, sql)) {
      case CatalogueWrite::Written: return true;
      case CatalogueWrite::Refused: return false;
      case CatalogueWrite::Failed: break;
    }
  }
  throw std::runtime_error(std::string("The catalogue \"") + catalogueName + "\" cannot be written.");
}

bool TServerMethods1::ExecUploadReport(const std::string& repName, const std::string& repDesc,
                                       const std::string& repCategory, rpc::ByteSource* aFile) {
  return uploadDefinitionFile(repName, repDesc, repCategory, aFile, kReportsIniName, kReportExtension);
}

bool TServerMethods1::ExecUploadLabel(const std::string& lblName, const std::string& lblDesc,
                                      const std::string& lblCategory, rpc::ByteSource* aFile) {
  return uploadDefinitionFile(lblName, lblDesc, lblCategory, aFile, kLabelsIniName, kLabelExtension);
}

bool TServerMethods1::ExecDeleteReport(const std::string& repName, const std::string& repCategory) {
  return deleteDefinitionFile(repName, repCategory, kReportsIniName, kReportExtension);
}

bool TServerMethods1::ExecDeleteLabel(const std::string& lblName, const std::string& lblCategory) {
  return deleteDefinitionFile(lblName, lblCategory, kLabelsIniName, kLabelExtension);
}

bool TServerMethods1::ExecUploadCustView(const std::string& sql, const std::string& viewName,
                                         const std::string& category) {
  return storeDefinitionText(sql, viewName, category, kCustViewIniName);
}

bool TServerMethods1::ExecUploadStat(const std::string& sql, const std::string& statName,
                                     const std::string& category) {
  return storeDefinitionText(sql, statName, category, kStatIniName);
}

}  // namespace ostrel::methods
