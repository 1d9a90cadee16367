#include "platform/service/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace ostrel::service {

bool ServiceNotifier::ready() { return send("READY=1"); }

bool ServiceNotifier::status(const std::string& text) {
  // One line per variable: a line break would start a new assignment.
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return send("STATUS=" + line);
}

bool ServiceNotifier::stopping() { return send("STOPPING=1"); }

bool ServiceNotifier::underServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

bool ServiceNotifier::send(const std::string& state) {
  if (!underServiceManager()) return false;
  // sd_notify returns > 0 when sent, 0 without a socket, < 0 on failure.
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace ostrel::service
