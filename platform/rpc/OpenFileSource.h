#pragma once
// A stream over a file that is already open: the bytes the file held when
// it was opened, read straight from the file a piece at a time, so a file
// of any size is sent through a fixed amount of memory.
//
// The stream announces the file's length at the moment it was opened and
// delivers exactly that many bytes. A file that shrinks meanwhile ends the
// stream with an error (the receiver sees an aborted stream, never a short
// one); bytes appended meanwhile are not sent.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/rpc/Streams.h"

namespace ostrel::rpc {

class OpenFileSource : public ByteSource {
 public:
  // Takes ownership of the open descriptor `fd` of a regular file of
  // `size` bytes; `name` is used in error messages only.
  OpenFileSource(int fd, std::uint64_t size, std::string name);
  ~OpenFileSource() override;
  OpenFileSource(const OpenFileSource&) = delete;
  OpenFileSource& operator=(const OpenFileSource&) = delete;

  std::size_t read(char* data, std::size_t size) override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::string name_;
};

}  // namespace ostrel::rpc
