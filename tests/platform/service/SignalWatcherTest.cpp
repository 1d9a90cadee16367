#include "platform/service/SignalWatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::service {
namespace {

// Collects the requests the watcher hands over, from its thread.
class RequestLog {
 public:
  void add(ServiceRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    if (request == ServiceRequest::Pause) handlerThreads_.push_back(std::this_thread::get_id());
  }
  // Waits until `count` requests arrived (or a generous guard passed, so a
  // lost signal fails the test instead of hanging it).
  std::vector<ServiceRequest> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::vector<std::thread::id> handlerThreads() {
    std::lock_guard lock(mutex_);
    return handlerThreads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceRequest> requests_;
  std::vector<std::thread::id> handlerThreads_;
};

bool isPending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

// Takes a pending signal off the process so it cannot disturb later tests.
void consume(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  timespec zero{0, 0};
  sigtimedwait(&set, nullptr, &zero);
}

TEST(SignalWatcher, MapsEachControlSignalToItsRequest) {
  struct Case {
    int signal;
    bool known;
    ServiceRequest request;
  };
  const std::vector<Case> cases{
      {SIGTERM, true, ServiceRequest::Stop},     {SIGINT, true, ServiceRequest::Stop},
      {SIGUSR1, true, ServiceRequest::Pause},    {SIGUSR2, true, ServiceRequest::Continue},
      {SIGHUP, false, ServiceRequest::Stop},     {SIGPIPE, false, ServiceRequest::Stop},
  };
  for (const Case& c : cases) {
    ServiceRequest request = ServiceRequest::Continue;
    EXPECT_EQ(SignalWatcher::requestForSignal(c.signal, request), c.known) << c.signal;
    if (c.known) {
      EXPECT_EQ(request, c.request) << c.signal;
    }
  }
}

TEST(SignalWatcher, HandsRealSignalsToTheHandlerInOrder) {
  SignalWatcher::blockControlSignals();
  RequestLog log;
  {
    SignalWatcher watcher([&](ServiceRequest r) { log.add(r); });
    // One signal at a time: the same signal sent twice before it is read
    // would be merged by the kernel.
    const std::vector<int> signals{SIGUSR1, SIGUSR2, SIGINT, SIGUSR1, SIGTERM};
    for (size_t i = 0; i < signals.size(); ++i) {
      ASSERT_EQ(kill(getpid(), signals[i]), 0);
      ASSERT_EQ(log.waitFor(i + 1).size(), i + 1) << "signal " << signals[i] << " was not handed over";
    }
    const std::vector<ServiceRequest> expected{ServiceRequest::Pause, ServiceRequest::Continue,
                                               ServiceRequest::Stop, ServiceRequest::Pause, ServiceRequest::Stop};
    EXPECT_EQ(log.waitFor(expected.size()), expected);
    // The handler runs on the watcher's thread, not on the one that waits.
    for (std::thread::id id : log.handlerThreads()) EXPECT_NE(id, std::this_thread::get_id());
  }
  // The process is still alive and nothing is left pending.
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) EXPECT_FALSE(isPending(s)) << s;
}

TEST(SignalWatcher, StopEndsTheThreadAndLaterSignalsStayPending) {
  SignalWatcher::blockControlSignals();
  RequestLog log;
  SignalWatcher watcher([&](ServiceRequest r) { log.add(r); });
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_EQ(log.waitFor(1).size(), 1u);

  watcher.stop();
  watcher.stop();  // a second stop is harmless
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_TRUE(isPending(SIGUSR1)) << "a stopped watcher must not read signals";
  EXPECT_EQ(log.waitFor(0).size(), 1u);
  consume(SIGUSR1);
}

TEST(SignalWatcher, HandlerExceptionDoesNotEndTheWatcher) {
  SignalWatcher::blockControlSignals();
  RequestLog log;
  SignalWatcher watcher([&](ServiceRequest r) {
    log.add(r);
    if (r == ServiceRequest::Pause) throw std::runtime_error("pause failed");
  });
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(log.waitFor(1).size(), 1u);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  std::vector<ServiceRequest> expected{ServiceRequest::Pause, ServiceRequest::Continue};
  EXPECT_EQ(log.waitFor(2), expected);
}

}  // namespace
}  // namespace ostrel::service
