// Report, label, view and statistic definitions: report and label files
// with their catalogue entries, and named SQL texts for custom views and
// statistics, all in the data folder of the session's selected library.
// Clients read them back through the bundle of that folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rpc/Streams.h"
#include "platform/text/AsciiText.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/DefinitionCatalogue.h"
#include "server/methods/NamedLocks.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/methods/UploadStore.h"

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

// A client's stream, cut off with an error once it passes the size kept
// for a definition file.
class LimitedSource : public rpc::ByteSource {
 public:
  explicit LimitedSource(rpc::ByteSource& source) : source_(source) {}
  std::size_t read(char* data, std::size_t size) override {
    const std::size_t n = source_.read(data, size);
    total_ += n;
    if (total_ > kMaxDefinitionFileBytes) throw std::runtime_error("the definition file is too large");
    return n;
  }

 private:
  rpc::ByteSource& source_;
  std::uint64_t total_ = 0;
};

// Catalogue keys compare without regard to ASCII case, so the files do
// too: a name stands for one file whatever the case it is sent in. Uploads
// and deletes of one folder settle which spelling stays in turns.
NamedLocks& folderLocks() {
  static NamedLocks locks;
  return locks;
}

struct Spelling {
  std::string name;
  timespec modified{};
};

// The entries of `folder` other than folders whose names equal `fileName`
// but for ASCII case (`fileName` itself among them when it exists), sorted
// by name.
std::vector<Spelling> spellingsIn(const std::string& folder, const std::string& fileName) {
  std::vector<Spelling> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    if (!text::equalsIgnoreCase(e->d_name, fileName)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({e->d_name, st.st_mtim});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const Spelling& a, const Spelling& b) { return a.name < b.name; });
  return found;
}

// The name a definition is stored under: the spelling of the file there
// is (the one sent when it is among them), else the spelling of the
// section's entry, else the name as sent.
std::string storedSpelling(const std::string& folder, const std::string& catalogue, const std::string& category,
                           const std::string& name, const std::string& extension) {
  const std::vector<Spelling> files = spellingsIn(folder, name + extension);
  for (const Spelling& f : files)
    if (f.name == name + extension) return name;
  if (!files.empty()) return files.front().name.substr(0, files.front().name.size() - extension.size());
  std::string key = catalogueKeySpelling(catalogue, category, name);
  return key.empty() ? name : key;
}

// Leaves one file of the spellings of `fileName`: the one written last.
void keepNewestSpelling(const std::string& folder, const std::string& fileName) {
  std::lock_guard lock(folderLocks().lockFor(lockNameOfPath(folder)));
  const std::vector<Spelling> files = spellingsIn(folder, fileName);
  if (files.size() < 2) return;
  const auto newest = std::max_element(files.begin(), files.end(), [](const Spelling& a, const Spelling& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (auto f = files.begin(); f != files.end(); ++f)
    if (f != newest) ::unlink((folder + f->name).c_str());
}

void removeEverySpelling(const std::string& folder, const std::string& fileName) {
  std::lock_guard lock(folderLocks().lockFor(lockNameOfPath(folder)));
  for (const Spelling& f : spellingsIn(folder, fileName)) ::unlink((folder + f.name).c_str());
}

}  // namespace

bool TServerMethods1::uploadDefinitionFile(const std::string& name, const std::string& description,
                                           const std::string& category, rpc::ByteSource* file,
                                           const char* catalogueName, const char* extension) {
  if (file == nullptr || !isStorableName(name)) return false;
  if (!catalogueSectionProblem(category).empty() || description.size() > kMaxCatalogueValueBytes) return false;
  const std::string folder = account_->folders().DataDbDir;
  if (folder.empty()) return false;
  const std::string catalogue = folder + catalogueName;
  const std::string stored = storedSpelling(folder, catalogue, category, name, extension);
  // An entry the catalogue would refuse stores nothing; so does a file
  // that fails (the file that was there stays). A catalogue that cannot be
  // written does not undo the stored file.
  if (!catalogueEntryFits(catalogue, category, stored, description)) return false;
  LimitedSource limited(*file);
  if (!storeUpload(folder + stored + extension, limited, UploadMode::Replace, account_->folders())) return false;
  keepNewestSpelling(folder, stored + extension);
  return writeCatalogueEntry(catalogue, category, stored, description) != CatalogueWrite::Refused;
}

bool TServerMethods1::deleteDefinitionFile(const std::string& name, const std::string& category,
                                           const char* catalogueName, const char* extension) {
  if (!isStorableName(name)) return false;
  const std::string folder = account_->folders().DataDbDir;
  if (folder.empty()) return false;
  removeCatalogueEntry(folder + catalogueName, category, name);
  // The file the upload stored, a dot in the name or not, in whatever case
  // it was stored. Whether it was there is not examined.
  removeEverySpelling(folder, name + extension);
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
