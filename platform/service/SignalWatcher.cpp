#include "platform/service/SignalWatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ostrel::service {

namespace {

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void SignalWatcher::blockControlSignals() {
  sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SignalWatcher::requestForSignal(int signal, ServiceRequest& request) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      request = ServiceRequest::Stop;
      return true;
    case SIGUSR1:
      request = ServiceRequest::Pause;
      return true;
    case SIGUSR2:
      request = ServiceRequest::Continue;
      return true;
    default:
      return false;
  }
}

SignalWatcher::SignalWatcher(Handler handler) : handler_(std::move(handler)) {
  blockControlSignals();
  sigset_t set = controlSignals();
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd_ < 0) throw systemError("cannot watch the control signals");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    auto error = systemError("cannot create the watcher's wake-up event");
    ::close(signalFd_);
    throw error;
  }
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  stop();
  ::close(wakeFd_);
  ::close(signalFd_);
}

void SignalWatcher::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void SignalWatcher::watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    ServiceRequest request;
    if (!requestForSignal(static_cast<int>(info.ssi_signo), request)) continue;
    // An exception must not end the process from this thread; the handler
    // reports its own failures, so this is the last line of defence.
    try {
      handler_(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "control signal handling failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "control signal handling failed\n");
    }
  }
}

}  // namespace ostrel::service
