// Zipped bundles and skins: the scripts, view, drop-down list and
// definition bundles, and the list of skins.
//
// The scripts and view bundles are built when their archive is missing and
// then kept; the drop-down list and definition bundles are built anew on
// every call. Each archive is built under its own lock, written under a
// temporary name and renamed into place (BundleArchive.h), and sent from
// the file as a stream.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "server/core/ServerGlobals.h"
#include "server/methods/BundleArchive.h"
#include "server/methods/ClientPaths.h"
#include "server/methods/DownloadStream.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

const char* const kListTables[] = {kTableLibrary, kTableLibraryNew, kTableBorrowers, kTableBorrowersNew};
const char* const kDefinitionFiles[] = {"custview.ini", "labels.ini", "reports.ini", "stat.ini"};
const char* const kDefinitionMasks[] = {"*.rpt", "*.jpg", "*.lab", "*.frm"};

// A bundle that is built only while its archive is missing.
rpc::StreamPtr keptBundle(const std::string& archive, const std::string& sourceFolder, std::int64_t& size) {
  size = 0;
  BundleLock lock(archive);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(archive, ec))) {
    buildBundle(archive, [&] { return filesBelow(sourceFolder); });
  }
  return openDownload(archive, size);
}

// A bundle that is built anew on every call; a failed build leaves no
// archive, so no stale one is sent.
rpc::StreamPtr freshBundle(const std::string& archive, const BundleSources& sources, std::int64_t& size) {
  size = 0;
  BundleLock lock(archive);
  std::error_code ec;
  stdfs::remove(archive, ec);
  buildBundle(archive, sources);
  return openDownload(archive, size);
}

// Collects sources in order; a name already taken is stored once only
// (the masks of "LIBRARY" and "LIBRARY_NEW" both match the latter's files).
class SourceList {
 public:
  explicit SourceList(std::string folder) : folder_(std::move(folder)) {}

  void addRequired(const std::string& name) {
    const std::string path = folder_ + name;
    if (!isRegularFile(path)) throw std::runtime_error("Missing " + path);
    add({path, name});
  }
  void addMatching(const std::string& mask) {
    for (auto& file : filesMatching(folder_, mask)) add(std::move(file));
  }
  std::vector<zip::ZipSource> take() { return std::move(files_); }

 private:
  void add(zip::ZipSource file) {
    if (names_.insert(file.name).second) files_.push_back(std::move(file));
  }

  std::string folder_;
  std::vector<zip::ZipSource> files_;
  std::set<std::string> names_;
};

// The number of characters of a UTF-8 name.
std::size_t characterCount(const std::string& name) {
  std::size_t count = 0;
  for (const char c : name) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

rpc::StreamPtr TServerMethods1::ExecDownloadScriptFiles(std::int64_t& size) {
  const Folders folders = account().folders();
  // Shared by every account: it lies in the program folder.
  return keptBundle(folders.AppDir + "scripts.zip", folders.DataRootDir + "scripts/", size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadViewFiles(std::int64_t& size) {
  const std::string dataFolder = account().folders().DataDbDir;
  return keptBundle(dataFolder + "view.zip", dataFolder + "view/", size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadDropdownListFiles(std::int64_t& size) {
  const std::string dataFolder = account().folders().DataDbDir;
  return freshBundle(dataFolder + "ddlists.zip", [&] {
    SourceList list(dataFolder);
    for (const char* table : kListTables) list.addRequired(std::string(table) + ".lst");
    for (const char* table : kListTables) list.addMatching(std::string(table) + "_*.txt");
    return list.take();
  }, size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadReportFiles(std::int64_t& size) {
  const std::string dataFolder = account().folders().DataDbDir;
  return freshBundle(dataFolder + "reports.zip", [&] {
    SourceList list(dataFolder);
    for (const char* name : kDefinitionFiles) list.addRequired(name);
    for (const char* mask : kDefinitionMasks) list.addMatching(mask);
    return list.take();
  }, size);
}

std::string TServerMethods1::GetSkinList() {
  std::string result;
  try {
    for (const auto& skin : filesMatching(account().folders().DataRootDir + "styles/", "*.vsf")) {
      const std::string name = skin.name.substr(0, skin.name.size() - 4);
      if (characterCount(name) > 2) result += name + "\r\n";
    }
  } catch (const std::exception&) {
    // A missing or unreadable skin folder lists no skins.
  }
  return result;
}

}  // namespace ostrel::methods
