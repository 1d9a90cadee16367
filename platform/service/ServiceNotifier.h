#pragma once
// Telling systemd how the service is doing (sd_notify).
//
// The unit is of Type=notify: systemd counts the service as started only
// after ready(). Outside systemd (NOTIFY_SOCKET not set) every call does
// nothing, so the same program runs in the foreground unchanged.

#include <string>

namespace ostrel::service {

class ServiceNotifier {
 public:
  // Each returns true when systemd was told, false when there is no
  // service manager to tell or the message could not be sent.
  bool ready();                           // READY=1
  bool status(const std::string& text);   // STATUS=<text>
  bool stopping();                        // STOPPING=1

  // True when the process was started by systemd with a notify socket.
  static bool underServiceManager();

 private:
  bool send(const std::string& state);
};

}  // namespace ostrel::service
