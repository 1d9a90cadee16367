// Report, label, view and statistic definitions: report and label files
// with their catalogue entries, and named SQL texts for custom views and
// statistics, all in the data folder of the session's selected library.
// Clients read them back through the bundle of that folder.

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/rpc/Streams.h"
#include "server/methods/DefinitionCatalogue.h"
#include "server/methods/ServerGlobals.h"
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
  // A failed upload keeps the file that was there.
  LimitedSource limited(*file);
  return storeUpload(folder + name + extension, limited, UploadMode::Replace);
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
