#include "hosts/service/ServiceRun.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "hosts/service/HousekeepingPeriod.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/service/ServiceNotifier.h"
#include "platform/service/SignalWatcher.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/methods/ProgramRoot.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/ServerGlobals.h"

namespace ostrel::servicehost {

namespace {

using service::ServiceRequest;

// Requests from the signal thread, served in order on the main thread.
class RequestQueue {
 public:
  void push(ServiceRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_one();
  }
  ServiceRequest pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !requests_.empty(); });
    ServiceRequest request = requests_.front();
    requests_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServiceRequest> requests_;
};

// The container's settings: the defaults, with the housekeeping period of
// the environment when it names one; another value is reported and the
// default kept.
container::ContainerSettings containerSettings() {
  container::ContainerSettings settings;
  const char* text = std::getenv(kHousekeepingVariable);
  if (text == nullptr || *text == '\0') return settings;
  if (const auto period = parseHousekeepingPeriod(text)) {
    settings.housekeepingPeriod = *period;
  } else {
    std::fprintf(stderr, "ostrel: ignoring %s: not a number of milliseconds from 100 to 3600000\n",
                 kHousekeepingVariable);
  }
  return settings;
}

void say(const char* format, unsigned port) {
  std::printf(format, port);
  std::fflush(stdout);
}

// Serves pause and continue requests until a stop request.
void serveRequests(RequestQueue& queue, container::TLibServer& server, service::ServiceNotifier& notifier) {
  for (;;) {
    switch (queue.pop()) {
      case ServiceRequest::Stop:
        return;
      case ServiceRequest::Pause:
        try {
          server.pauseService();
          notifier.status("Paused");
          say("Paused: no longer listening on port %u\n", server.port());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ostrel: pause failed: %s\n", e.what());
        }
        break;
      case ServiceRequest::Continue:
        try {
          server.continueService();
          notifier.status("Running");
          say("Listening again on port %u\n", server.port());
        } catch (const std::exception& e) {
          // The service stays in the state it had (paused, usually).
          std::fprintf(stderr, "ostrel: continue failed: %s\n", e.what());
        }
        break;
    }
  }
}

}  // namespace

int runService(const std::string& appDir) {
  service::ServiceNotifier notifier;
  RequestQueue queue;
  // Watching starts before the server's threads do, so a stop request
  // during a long start-up is kept and served once the start-up is over.
  service::SignalWatcher watcher([&queue](ServiceRequest request) { queue.push(request); });

  std::unique_ptr<container::TLibServer> server;
  try {
    db::useFirebirdRoot(db::programFirebirdRoot(appDir));
    methods::setAppDir(appDir);
    methods::InitDataFolders();
    methods::CompleteProgramRoot();
    // Creating the container runs the server's start-up. A failed step
    // (a bad "Port", an unreachable database) ends the service with the
    // error, which systemd shows: listening half set up, perhaps on another
    // port than the one configured, would report a failure as success.
    server = std::make_unique<container::TLibServer>(containerSettings());
    if (!server->startupError().empty()) throw std::runtime_error(server->startupError());
    // The service start request: listens unless the start-up already does.
    server->ServiceStart();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel: the server could not be started: %s\n", e.what());
    notifier.status(std::string("Failed: ") + e.what());
    return 1;
  }

  notifier.ready();
  notifier.status("Running");
  say("Vantry Library Server listening on port %u\n", server->port());

  serveRequests(queue, *server, notifier);

  notifier.stopping();
  watcher.stop();
  try {
    server->stopService();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel: stopping the server failed: %s\n", e.what());
  }
  server.reset();  // ServiceDestroy
  std::printf("Stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace ostrel::servicehost
