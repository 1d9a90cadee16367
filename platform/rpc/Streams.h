#pragma once
// Byte streams that remote calls take and return. A stream is read or
// written a piece at a time, so a file of any size moves through a fixed
// amount of memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::rpc {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `data`; 0 at the end. Throws on a read error.
  virtual std::size_t read(char* data, std::size_t size) = 0;
  // The total number of bytes, when known before reading.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all `size` bytes; throws on a write error.
  virtual void write(const char* data, std::size_t size) = 0;
};

// Bytes held in memory.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* data, std::size_t size) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// A file read from the start; throws std::runtime_error when it cannot be opened.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& file);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t read(char* data, std::size_t size) override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string name_;
};

class StringSink : public ByteSink {
 public:
  void write(const char* data, std::size_t size) override { bytes_.append(data, size); }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Creates or truncates a file; throws std::runtime_error when it cannot.
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::filesystem::path& file);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const char* data, std::size_t size) override;
  // Flushes to the file system and closes; throws when that fails.
  void close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Collects bytes in memory up to `memoryLimit`, then moves them to an
// unnamed temporary file in `tempDir`, which goes away with the object.
// Once written, it reads back from the start.
class SpooledStream : public ByteSink, public ByteSource {
 public:
  // Writing fails (throws std::runtime_error) rather than leave less than
  // `keepFree` bytes free on the temporary folder's file system.
  SpooledStream(std::size_t memoryLimit, std::filesystem::path tempDir, std::uint64_t keepFree = 0);
  ~SpooledStream() override;
  SpooledStream(const SpooledStream&) = delete;
  SpooledStream& operator=(const SpooledStream&) = delete;

  void write(const char* data, std::size_t size) override;
  std::size_t read(char* data, std::size_t size) override;
  std::optional<std::uint64_t> size() const override { return written_; }
  // Reading starts again from the first byte.
  void rewind() { readPosition_ = 0; }
  bool onDisk() const { return fd_ >= 0; }

 private:
  void moveToDisk();

  std::size_t memoryLimit_;
  std::filesystem::path tempDir_;
  std::uint64_t keepFree_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t readPosition_ = 0;
};

// Reads `source` to its end into memory.
std::string readAll(ByteSource& source);
// Copies `source` to its end into `sink`; returns the byte count.
std::uint64_t copyStream(ByteSource& source, ByteSink& sink);

}  // namespace ostrel::rpc
