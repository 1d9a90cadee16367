#include "platform/rpc/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/fs/FileWrite.h"

namespace ostrel::rpc {

namespace {

std::runtime_error fileError(const std::string& what, const std::string& name) {
  return std::runtime_error(what + " \"" + name + "\": " + std::strerror(errno));
}

void writeFully(int fd, const char* data, std::size_t size, const std::string& name) {
  if (const std::error_code error = fs::writeAll(fd, data, size)) {
    errno = error.value();
    throw fileError("Cannot write", name);
  }
}

constexpr std::size_t kCopyPiece = 64 * 1024;

}  // namespace

std::size_t MemorySource::read(char* data, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size() - position_);
  std::memcpy(data, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

FileSource::FileSource(const std::filesystem::path& file) : name_(file.string()) {
  fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw fileError("Cannot open", name_);
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    errno = EINVAL;
    throw fileError("Not a readable file", name_);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw fileError("Cannot read", name_);
  }
}

FileSink::FileSink(const std::filesystem::path& file) : name_(file.string()) {
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw fileError("Cannot create", name_);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::write(const char* data, std::size_t size) {
  if (fd_ < 0) throw std::runtime_error("Write to a closed file \"" + name_ + "\".");
  writeFully(fd_, data, size, name_);
}

void FileSink::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw fileError("Cannot close", name_);
}

SpooledStream::SpooledStream(std::size_t memoryLimit, std::filesystem::path tempDir, std::uint64_t keepFree)
    : memoryLimit_(memoryLimit), tempDir_(std::move(tempDir)), keepFree_(keepFree) {}

SpooledStream::~SpooledStream() {
  if (fd_ >= 0) ::close(fd_);
}

void SpooledStream::moveToDisk() {
  std::string pattern = (tempDir_ / "ostrel-spool-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw fileError("Cannot create a temporary file in", tempDir_.string());
  ::unlink(name.data());  // the file lives only as long as the descriptor
  writeFully(fd_, memory_.data(), memory_.size(), "temporary file");
  std::string().swap(memory_);
}

void SpooledStream::write(const char* data, std::size_t size) {
  if (fd_ < 0 && memory_.size() + size > memoryLimit_) moveToDisk();
  if (fd_ >= 0) {
    struct statvfs st {};
    if (keepFree_ > 0 && ::fstatvfs(fd_, &st) == 0 &&
        static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < size + keepFree_)
      throw std::runtime_error("the server's disk is nearly full");
    writeFully(fd_, data, size, "temporary file");
  } else {
    memory_.append(data, size);
  }
  written_ += size;
}

std::size_t SpooledStream::read(char* data, std::size_t size) {
  const std::uint64_t left = written_ - readPosition_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  if (n == 0) return 0;
  if (fd_ < 0) {
    std::memcpy(data, memory_.data() + readPosition_, n);
    readPosition_ += n;
    return n;
  }
  for (;;) {
    const ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(readPosition_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw fileError("Cannot read", "temporary file");
    readPosition_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::string readAll(ByteSource& source) {
  std::string out;
  if (auto n = source.size()) out.reserve(static_cast<std::size_t>(*n));
  char piece[kCopyPiece];
  for (std::size_t n; (n = source.read(piece, sizeof piece)) > 0;) out.append(piece, n);
  return out;
}

std::uint64_t copyStream(ByteSource& source, ByteSink& sink) {
  std::vector<char> piece(kCopyPiece);
  std::uint64_t total = 0;
  for (std::size_t n; (n = source.read(piece.data(), piece.size())) > 0;) {
    sink.write(piece.data(), n);
    total += n;
  }
  return total;
}

}  // namespace ostrel::rpc
