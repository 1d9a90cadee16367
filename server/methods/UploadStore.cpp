#include "server/methods/UploadStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/text/AsciiText.h"

namespace ostrel::methods {

namespace {

constexpr const char kTempPrefix[] = ".ostrel-upload-";

constexpr std::array<std::string_view, 4> kClientCatalogues = {"reports.ini", "labels.ini", "custview.ini",
                                                               "stat.ini"};
constexpr std::array<std::string_view, 2> kServerScripts = {"backup.sh", "restore.sh"};
constexpr std::string_view kIniExtension = ".ini";
constexpr std::size_t kCopyPiece = 64 * 1024;

std::atomic<unsigned> nextTempNumber{0};

std::string tempName(const std::string& folder) {
  return folder + kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(nextTempNumber++);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool copyInto(int fd, rpc::ByteSource& data) {
  std::vector<char> piece(kCopyPiece);
  try {
    for (std::size_t n; (n = data.read(piece.data(), piece.size())) > 0;) {
      if (!writeAll(fd, piece.data(), n)) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The file being written: unnamed where the file system allows it (so a
// crash leaves nothing behind), else under a temporary name in the folder.
class PendingFile {
 public:
  explicit PendingFile(const std::string& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return;
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      name_ = tempName(folder);
      fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) name_.clear();
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }

  // Gives the file the name `target`, failing when that exists.
  bool linkAs(const std::string& target) {
    if (name_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    return ::link(name_.c_str(), target.c_str()) == 0;  // the temporary name goes in the destructor
  }

  // Gives the file the name `target`, replacing what is there.
  bool renameAs(const std::string& target) {
    if (name_.empty()) {
      // An unnamed file needs a name of its own before it can be renamed.
      for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = tempName(folder_);
        if (linkAs(name)) {
          name_ = name;
          break;
        }
        if (errno != EEXIST) return false;
      }
      if (name_.empty()) return false;
    }
    if (::rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  std::string folder_;
  int fd_ = -1;
  std::string name_;  // empty for an unnamed file
};

}  // namespace

bool storeUpload(const std::string& target, rpc::ByteSource& data, UploadMode mode) {
  const auto slash = target.find_last_of('/');
  if (slash == std::string::npos) return false;
  const std::string folder = target.substr(0, slash + 1);

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && (mode == UploadMode::CreateNew || !S_ISREG(existing.st_mode))) return false;
  // A read-only file stays as it is, as it would for any other writer; a
  // file without any write bit counts as read-only even for root.
  if (exists && ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) return false;

  PendingFile file(folder);
  if (file.fd() < 0 || !copyInto(file.fd(), data)) return false;
  if (exists && ::fchmod(file.fd(), existing.st_mode & 07777) != 0) return false;
  // Root may replace files of other users: the owner stays as it was.
  if (exists && ::geteuid() == 0 && ::fchown(file.fd(), existing.st_uid, existing.st_gid) != 0) return false;
  if (::fsync(file.fd()) != 0) return false;
  return mode == UploadMode::CreateNew ? file.linkAs(target) : file.renameAs(target);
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
