#pragma once
// What the monitor's tests stand on: a scripted systemctl that keeps real
// unit state in files (systemd does not run on the test machines), stand-ins
// for pkexec and xdg-open that record how they were called, a real program
// folder with its session log, and message boxes the test reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "monitor/srv_unit1.h"
#include "monitor/srvman.h"
#include "platform/ui/MessageBoxes.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

// Waits until `condition` holds, for a generous time at most, so a fault
// fails the test instead of hanging it. Asserts nothing about speed.
bool waitUntil(const std::function<bool()>& condition);

// The scripted systemctl (tests/monitor/fake_systemctl.sh) first on PATH,
// with its state and unit folders, plus recording pkexec and xdg-open; the
// service user is the user running the test.
// Lives as long as the test; puts PATH and the variables back afterwards.
class FakeSystemd {
 public:
  FakeSystemd();

  const std::filesystem::path& unitDir() const { return units_.path(); }
  std::filesystem::path unitFile(const std::string& service) const { return unitDir() / (service + ".service"); }

  // Installs a unit as the install script would, without running it:
  // unit file, loaded, in the given ActiveState.
  void install(const std::string& service, const std::string& activeState = "inactive");
  // Removes a unit as the uninstall script would, without running it.
  void remove(const std::string& service);
  // Sets the ActiveState (and StatusText) of a unit.
  void setActive(const std::string& service, const std::string& activeState, const std::string& statusText = "");
  // Whether the service manager answers.
  void setDown(bool down);

  bool loaded(const std::string& service) const;
  bool enabled(const std::string& service) const;
  std::string activeState(const std::string& service) const;
  // Every systemctl call so far, one line each.
  std::string calls() const;
  void clearCalls();
  // Every pkexec / xdg-open call so far, one line each.
  std::string pkexecCalls() const;
  std::string browserCalls() const;

 private:
  TempDir root_{"ostrel-fake-systemd"};
  TempDir units_{"ostrel-units"};
  std::filesystem::path state_ = root_.path() / "state";
  std::filesystem::path bin_ = root_.path() / "bin";
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> unitDirVariable_;
  std::unique_ptr<ScopedEnv> stateVariable_;
  std::unique_ptr<ScopedEnv> serviceUserVariable_;
};

// A program folder, the fake systemd, recorded message boxes and a monitor
// window made on that folder. The window's own timers never fire: no test
// runs the event loop; tests call the handlers.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest();
  ~MonitorTest() override;

  std::string appDir() const { return folder.dir(); }
  // Puts a stand-in for the server's program into the program folder.
  void placeServerProgram();
  // Makes the window (its creation runs); `show` shows it too.
  monitor::TForm1& makeWindow(bool show = true);
  // Rows of the session log, through a connection of the test's own.
  std::vector<data::Row> servlog(const std::string& sql) const;
  void servlogExecute(const std::string& sql) const;

  ProgramFolder folder;
  FakeSystemd systemd;
  ui::RecordingMessageBoxes boxes;
  std::unique_ptr<monitor::TForm1> form;

 private:
  ui::ScopedMessageBoxes useBoxes_{boxes};
  monitor::ScopedServiceControl control_{{nullptr, true}};
};

}  // namespace ostrel::test
