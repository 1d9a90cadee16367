// Picture and single-file transfer: existence tests, uploads and downloads
// of borrower and item pictures, data, text and view files, and skins.
//
// Every name a client sends is resolved inside the method's folder
// (ClientPaths.h): a name that would lead out of it gives the method's
// failure result. Uploads become visible only when complete
// (UploadStore.h); downloads stream from the file (DownloadStream.h).

#include <sys/stat.h>

#include <initializer_list>
#include <optional>

#include "platform/fs/FileNames.h"
#include "server/methods/ClientPaths.h"
#include "server/methods/DownloadStream.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/methods/UploadStore.h"

namespace ostrel::methods {

namespace {

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool pictureExists(const std::string& folder, const std::string& fileName) {
  if (fileName.empty()) return false;
  const auto path = lastComponentIn(folder, fileName);
  return path && isRegularFile(*path);
}

// The upload of `fileName`'s last component into `folder`.
bool uploadInto(const std::string& folder, const std::string& fileName, rpc::ByteSource* aFile,
                UploadMode mode) {
  if (fileName.empty()) return false;
  const auto target = lastComponentIn(folder, fileName);
  if (!target) return false;
  if (mode == UploadMode::CreateNew && entryExists(*target)) return false;
  if (aFile == nullptr) return false;
  return storeUpload(*target, *aFile, mode);
}

// The file `path` when it is a regular file, else no stream.
rpc::StreamPtr downloadIfFile(const std::optional<std::string>& path, std::int64_t& size) {
  size = 0;
  if (!path || !isRegularFile(*path)) return nullptr;
  return openDownload(*path, size);
}

rpc::StreamPtr downloadRelative(const std::string& folder, const std::string& fileName, std::int64_t& size) {
  size = 0;
  if (fileName.empty()) return nullptr;
  return downloadIfFile(relativeNameIn(folder, fileName), size);
}

// A picture name "on its own": a name relative to the library's data
// folder, never one outside it. Empty when it names no file there.
std::optional<std::string> pictureOnItsOwn(const std::string& dataFolder, const std::string& fileName) {
  if (fileName.empty()) return std::nullopt;
  auto path = relativeNameIn(dataFolder, fileName);
  if (path && isRegularFile(*path)) return path;
  return std::nullopt;
}

// The first of `candidates` that names a regular file.
std::optional<std::string> firstFile(std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& path : candidates) {
    if (path && isRegularFile(*path)) return path;
  }
  return std::nullopt;
}

}  // namespace

bool TServerMethods1::ExecBorrowerPictureExists(const std::string& fileName) {
  return pictureExists(GraphicDir, fileName);
}

bool TServerMethods1::ExecItemPictureExists(const std::string& fileName) {
  return pictureExists(CoverImgDir, fileName);
}

bool TServerMethods1::ExecUploadBorrowerPicture(const std::string& fileName, rpc::ByteSource* aFile) {
  return uploadInto(GraphicDir, fileName, aFile, UploadMode::CreateNew);
}

bool TServerMethods1::ExecUploadItemPicture(const std::string& fileName, rpc::ByteSource* aFile) {
  return uploadInto(CoverImgDir, fileName, aFile, UploadMode::CreateNew);
}

// The data folder also holds the library's connection files and the
// server's scripts: those are never a client's to replace, neither by their
// own name nor through a link that leads to them.
bool TServerMethods1::ExecUploadDataFile(const std::string& fileName, rpc::ByteSource* aFile) {
  const auto name = clientLastComponent(fileName);
  if (!name || isServerOwnedFileName(*name)) return false;
  const auto target = lastComponentIn(account().folders().DataDbDir, fileName);
  if (!target || isServerOwnedFileName(fs::extractFileName(*target))) return false;
  return uploadInto(account().folders().DataDbDir, fileName, aFile, UploadMode::Replace);
}

bool TServerMethods1::ExecUploadTextFile(const std::string& fileName, rpc::ByteSource* aFile) {
  return ExecUploadDataFile(fileName, aFile);
}

bool TServerMethods1::ExecUploadViewFile(const std::string& fileName, const std::string& tableName,
                                         rpc::ByteSource* aFile) {
  if (fileName.empty() || tableName.empty()) return false;
  const auto last = clientLastComponent(fileName);
  const auto table = clientRelativeName(tableName);
  if (!last || !table) return false;
  const auto target = resolveInsideFolder(account().folders().ViewFolder, *table + "/" + *last);
  if (!target || aFile == nullptr) return false;
  return storeUpload(*target, *aFile, UploadMode::Replace);
}

rpc::StreamPtr TServerMethods1::ExecDownloadItemPicture(std::int64_t& size, const std::string& fileName) {
  size = 0;
  if (fileName.empty()) return nullptr;
  return downloadIfFile(firstFile({pictureOnItsOwn(account().folders().DataDbDir, fileName),
                                   lastComponentIn(CoverImgDir, fileName),
                                   lastComponentIn(GraphicDir, fileName)}),
                        size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadBorrowerPicture(std::int64_t& size, const std::string& fileName,
                                                            const std::string& barcode) {
  size = 0;
  if (fileName.empty() && barcode.empty()) return nullptr;
  if (!fileName.empty()) {
    return downloadIfFile(firstFile({pictureOnItsOwn(account().folders().DataDbDir, fileName),
                                     lastComponentIn(GraphicDir, fileName)}),
                          size);
  }
  return downloadIfFile(relativeNameIn(GraphicDir, barcode + ".jpg"), size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadTextFile(std::int64_t& size, const std::string& fileName) {
  return downloadRelative(account().folders().DataDbDir, fileName, size);
}

rpc::StreamPtr TServerMethods1::ExecDownloadDataFile(std::int64_t& size, const std::string& fileName) {
  return ExecDownloadTextFile(size, fileName);
}

rpc::StreamPtr TServerMethods1::ExecDownloadSkin(std::int64_t& size, const std::string& fileName) {
  return downloadRelative(account().folders().DataRootDir + "styles/", fileName, size);
}

}  // namespace ostrel::methods
