#include "server/methods/UploadStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/fs/AtomicFile.h"
#include "platform/text/AsciiText.h"
#include "server/methods/DiskSpace.h"

namespace ostrel::methods {

namespace {

constexpr const char kTempPrefix[] = ".ostrel-upload-";

constexpr std::array<std::string_view, 4> kClientCatalogues = {"reports.ini", "labels.ini", "custview.ini",
                                                               "stat.ini"};
constexpr std::array<std::string_view, 2> kServerScripts = {"backup.sh", "restore.sh"};
constexpr std::string_view kIniExtension = ".ini";
constexpr std::size_t kCopyPiece = 64 * 1024;

std::string tempStem(const std::string& folder) {
  return folder + kTempPrefix + std::to_string(::getpid()) + "-";
}

bool diskFull(const std::error_code& error) {
  return error == std::errc::no_space_on_device || error.value() == EDQUOT;
}

// Each piece is claimed before it is written: a refusal for want of space
// reaches the caller, every other failure gives false.
bool copyInto(fs::AtomicFile& file, rpc::ByteSource& data, SpaceClaim& space) {
  std::vector<char> piece(kCopyPiece);
  try {
    for (std::size_t n; (n = data.read(piece.data(), piece.size())) > 0;) {
      space.take(n);
      if (const std::error_code error = file.write(piece.data(), n)) {
        if (diskFull(error)) throw DiskSpaceRefused(diskFullText());
        return false;
      }
    }
  } catch (const DiskSpaceRefused&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool storeUpload(const std::string& target, rpc::ByteSource& data, UploadMode mode, const Folders& account) {
  const auto slash = target.find_last_of('/');
  if (slash == std::string::npos) return false;
  const std::string folder = target.substr(0, slash + 1);

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && (mode == UploadMode::CreateNew || !S_ISREG(existing.st_mode))) return false;
  // A read-only file stays as it is, as it would for any other writer; a
  // file without any write bit counts as read-only even for root.
  if (exists && ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) return false;

  SpaceClaim space(account, folder);
  if (const auto size = data.size()) space.check(*size);
  // Unnamed where the file system allows it, so a crash leaves nothing behind.
  fs::AtomicFile file(target, tempStem(folder), fs::AtomicFile::Naming::UnnamedWhereSupported);
  if (file.openError() || !copyInto(file, data, space)) return false;
  // Root may replace files of other users: the owner stays as it was.
  if (exists && file.keepModeAndOwner(existing)) return false;
  if (const std::error_code error = file.sync()) {
    if (diskFull(error)) throw DiskSpaceRefused(diskFullText());
    return false;
  }
  if (mode == UploadMode::CreateNew ? file.commitAsNew() : file.commit()) return false;
  space.keep();
  return true;
}

bool isUploadTempName(const std::string& fileName) {
  return fileName.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0 ||
         fileName.compare(0, sizeof kBundleTempPrefix - 1, kBundleTempPrefix) == 0;
}

bool isServerOwnedFileName(const std::string& fileName) {
  for (std::string_view script : kServerScripts)
    if (text::equalsIgnoreCase(fileName, script)) return true;
  if (fileName.size() < kIniExtension.size() ||
      !text::equalsIgnoreCase(std::string_view(fileName).substr(fileName.size() - kIniExtension.size()), kIniExtension))
    return false;
  for (std::string_view catalogue : kClientCatalogues)
    if (text::equalsIgnoreCase(fileName, catalogue)) return false;
  return true;
}

}  // namespace ostrel::methods
