#include "server/methods/DownloadStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/rpc/OpenFileSource.h"
#include "server/methods/UploadStore.h"

namespace ostrel::methods {

rpc::StreamPtr openDownload(const std::string& path, std::int64_t& size) {
  size = 0;
  // A file the server is still writing (or one a killed server left half
  // written) is never sent.
  if (isUploadTempName(std::filesystem::path(path).filename().string())) return nullptr;
  // Non-blocking, so that a FIFO in place of the file cannot stall the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  size = static_cast<std::int64_t>(st.st_size);
  return std::make_shared<rpc::OpenFileSource>(fd, static_cast<std::uint64_t>(st.st_size), path);
}

}  // namespace ostrel::methods
