#include "server/methods/AccountEngines.h"
#include "server/methods/ServerGlobals.h"

#include <atomic>
#include <mutex>

#include "server/methods/AccountRegistry.h"

namespace ostrel::methods {

namespace {

constexpr int kDefaultSessionTimeout = 60;

struct Values {
  std::string appDir;
  std::string serverPort;
  int sessionTimeout = kDefaultSessionTimeout;
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

Values& values() {
  static Values v;
  return v;
}

std::atomic<bool> noAuthCheck{false};

}  // namespace

std::string AppDir() {
  std::lock_guard lock(mutex());
  return values().appDir;
}

void setAppDir(const std::string& appDir) {
  std::lock_guard lock(mutex());
  values().appDir = appDir;
}

bool NoAuthCheck() { return noAuthCheck.load(); }
void setNoAuthCheck(bool on) { noAuthCheck.store(on); }

std::string ServerPort() {
  std::lock_guard lock(mutex());
  return values().serverPort;
}

void setServerPort(const std::string& port) {
  std::lock_guard lock(mutex());
  values().serverPort = port;
}

int SessionTimeout() {
  std::lock_guard lock(mutex());
  return values().sessionTimeout;
}

void setSessionTimeout(int minutes) {
  std::lock_guard lock(mutex());
  values().sessionTimeout = minutes;
}

void resetServerGlobals() {
  {
    std::lock_guard lock(mutex());
    values() = Values{};
  }
  noAuthCheck.store(false);
  resetAccounts();
  StopAccountEngines();
}

}  // namespace ostrel::methods
