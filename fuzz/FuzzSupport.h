#pragma once
// What the fuzz targets share: the input as bytes, frames cut from it the
// way a peer sends them, an in-process socket pair whose far end a thread
// feeds and drains, and a private scratch folder for targets that parse
// files.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/rpc/Socket.h"

namespace ostrel::fuzz {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message: a property that must hold did not.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// One frame as a peer sends it: a 4-byte big-endian length, then the body.
struct Frame {
  std::uint32_t announced = 0;  // the length in the header
  std::string body;             // shorter than announced when the input ends first
};

// `input` read as frames; the last one may be cut short (a header of fewer
// than 4 bytes counts as a frame with those bytes as its body and
// announced = 0xFFFFFFFF, so that it is sent as it stands).
inline std::vector<Frame> splitFrames(std::string_view input) {
  std::vector<Frame> frames;
  while (!input.empty()) {
    if (input.size() < 4) {
      frames.push_back({0xFFFFFFFFu, std::string(input)});
      break;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(input.data());
    const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
    input.remove_prefix(4);
    const std::size_t take = std::min<std::size_t>(n, input.size());
    frames.push_back({n, std::string(input.substr(0, take))});
    input.remove_prefix(take);
  }
  return frames;
}

// The bytes of `frame` on the wire with `body` in place of its own body
// (a filter may have changed it, keeping its length).
inline std::string wireBytes(const Frame& frame, const std::string& body) {
  if (frame.announced == 0xFFFFFFFFu && body.size() < 4) return body;
  const std::uint32_t n = frame.announced;
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// A connected pair of stream sockets inside this process: `near` as the
// transport's Socket, `far` as a plain descriptor for the harness.
struct SocketPair {
  std::unique_ptr<rpc::Socket> near;
  int far = -1;
};

inline rpc::Socket* adoptDescriptor(int fd, std::unique_ptr<rpc::Socket>& out) {
  auto io = std::make_shared<asio::io_context>();
  asio::ip::tcp::socket socket(*io);
  // The transport reads and writes the descriptor directly; the protocol
  // tag only satisfies asio.
  socket.assign(asio::ip::tcp::v4(), fd);
  out = std::make_unique<rpc::Socket>(std::move(socket), std::move(io));
  return out.get();
}

inline SocketPair makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  SocketPair pair;
  adoptDescriptor(fds[0], pair.near);
  pair.far = fds[1];
  return pair;
}

// A signal (libFuzzer's timer sends SIGALRM every second) only interrupts
// a blocking send or receive here: it is tried again.
inline void writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the other end is gone
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads and drops what comes on `fd` until the other end closes it.
inline void readUntilClosed(int fd) {
  char sink[16 * 1024];
  for (ssize_t n; (n = ::recv(fd, sink, sizeof sink, 0)) > 0 || (n < 0 && errno == EINTR);) {
  }
}

// A thread kept for the whole run that does one job at a time: starting a
// thread per input would cost more than most inputs take (a few ms under
// AddressSanitizer).
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    done_ = false;
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
        if (stop_) return;
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::function<void()> job_;
  bool done_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// Reads `fd` on `worker` until the other end closes it, so that whatever
// the other end writes never blocks it; the destructor waits for that.
class Drain {
 public:
  Drain(Worker& worker, int fd) : worker_(worker) {
    worker_.start([fd] {
      readUntilClosed(fd);
    });
  }
  ~Drain() { worker_.wait(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  Worker& worker_;
};

// A folder of this process in memory (/dev/shm, where there is one: the
// file targets write and sync a file per input) or else below the system's
// temporary folder; made on first use and removed at exit.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto path = base / ("ostrel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder(), ignored);
    });
    return path;
  }();
  return folder;
}

}  // namespace ostrel::fuzz
