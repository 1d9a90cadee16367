#pragma once
// SIGTERM and SIGINT end a window program whatever it shows at that
// moment, a start-up error box included.
//
// Closing the main window alone is not enough: a message box runs an event
// loop of its own, and a window closed before the program's main event loop
// runs never ends that loop. At a stop signal, on the application's thread,
// every open dialog (message boxes too) is rejected, the closer runs (the
// main window's close, so it ends as a click on its close button would)
// and the application's event loop is asked to quit; main() asks
// stopRequested() before it enters the loop and after each step that may
// show a box.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/service/SignalWatcher.h"

namespace ostrel::ui {

class StopSignals {
 public:
  // Starts watching. The control signals must be blocked already, before
  // any thread started (service::SignalWatcher::blockControlSignals()), so
  // that a signal that arrives earlier waits for the watcher. Needs the
  // QApplication.
  StopSignals();
  // Stops watching (stop()).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What closes the main window at a stop signal; runs on the
  // application's thread. Set it once the window exists.
  void setCloser(std::function<void()> close);

  // True once a stop signal has arrived.
  bool stopRequested() const { return requested_->load(); }

  // Ends the watching; later signals stay pending.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> requested_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::function<void()>> closer_ = std::make_shared<std::function<void()>>();
  service::SignalWatcher watcher_;
};

}  // namespace ostrel::ui
