#pragma once
// The control signals of the service, turned into requests.
//
// systemd stops the service with SIGTERM (KillSignal=SIGTERM); an
// administrator pauses it with SIGUSR1 and continues it with SIGUSR2
// (`systemctl kill -s SIGUSR1 LibServer`); Ctrl-C in a terminal sends
// SIGINT. The signals are blocked for the whole process and read on one
// thread of the watcher's own (signalfd), which hands each to a callback as
// an ordinary call: no work runs inside a signal handler.

#include <functional>
#include <thread>

namespace ostrel::service {

enum class ServiceRequest { Stop, Pause, Continue };

class SignalWatcher {
 public:
  using Handler = std::function<void(ServiceRequest)>;

  // Blocks SIGTERM, SIGINT, SIGUSR1 and SIGUSR2 on the calling thread.
  // Threads inherit the mask of the thread that creates them, so call this
  // on the main thread before any other thread starts: a thread that still
  // accepts a signal would get its default action (the end of the process).
  static void blockControlSignals();

  // Blocks the control signals on the calling thread (see above) and starts
  // the watching thread, which calls `handler` once for each signal
  // received, in the order received.
  explicit SignalWatcher(Handler handler);
  // Stops the thread (stop()).
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends the watching thread and waits for it; a handler call under way is
  // finished first. Signals that arrive afterwards stay pending. Calling it
  // twice is harmless; it must not be called from inside the handler.
  void stop();

  // The request a control signal stands for; false for any other signal.
  static bool requestForSignal(int signal, ServiceRequest& request);

 private:
  void watch();

  Handler handler_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace ostrel::service
