#include "platform/service/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

// Sets or clears NOTIFY_SOCKET for one test and puts the old value back.
class NotifySocketVariable {
 public:
  NotifySocketVariable() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  ~NotifySocketVariable() {
    if (had_) {
      setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }
  NotifySocketVariable(const NotifySocketVariable&) = delete;
  NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// A unix datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval guard{30, 0};  // a lost message fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string receive() {
    char buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<nothing received>") : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifier, DoesNothingOutsideSystemd) {
  NotifySocketVariable restore;
  unsetenv("NOTIFY_SOCKET");
  ServiceNotifier notifier;
  EXPECT_FALSE(ServiceNotifier::underServiceManager());
  EXPECT_FALSE(notifier.ready());
  EXPECT_FALSE(notifier.status("Running"));
  EXPECT_FALSE(notifier.stopping());
}

TEST(ServiceNotifier, SendsEachStateAsOneDatagram) {
  NotifySocketVariable restore;
  test::TempDir folder("ostrel-notify");
  const std::string path = (folder.path() / "notify").string();
  NotifySocket socket(path);
  ASSERT_TRUE(socket.bound());
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  ServiceNotifier notifier;
  EXPECT_TRUE(ServiceNotifier::underServiceManager());
  EXPECT_TRUE(notifier.ready());
  EXPECT_EQ(socket.receive(), "READY=1");
  EXPECT_TRUE(notifier.status("Running"));
  EXPECT_EQ(socket.receive(), "STATUS=Running");
  EXPECT_TRUE(notifier.status("Paused"));
  EXPECT_EQ(socket.receive(), "STATUS=Paused");
  // A line break would start a second assignment; it is sent as a blank.
  EXPECT_TRUE(notifier.status("Failed\nREADY=1"));
  EXPECT_EQ(socket.receive(), "STATUS=Failed READY=1");
  EXPECT_TRUE(notifier.stopping());
  EXPECT_EQ(socket.receive(), "STOPPING=1");
}

TEST(ServiceNotifier, UnreachableSocketIsReportedAsNotSent) {
  NotifySocketVariable restore;
  test::TempDir folder("ostrel-notify");
  setenv("NOTIFY_SOCKET", (folder.path() / "nobody-listens").c_str(), 1);
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.ready());
}

}  // namespace
}  // namespace ostrel::service
