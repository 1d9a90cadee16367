/*
 * Implements the monitor tests' fixtures. FakeSystemd builds a scratch root with a bin folder put
 * first on PATH, holding a copy of the scripted systemctl and recording pkexec and xdg-open
 * scripts. Its state folder, passed to the scripted systemctl as FAKE_SYSTEMCTL_STATE, keeps one
 * marker file per unit under loaded, enabled, active and status, and the fixture's own queries
 * read those files. Each ScopedEnv member holds one variable (PATH, OSTREL_UNIT_DIR,
 * FAKE_SYSTEMCTL_STATE, OSTREL_SERVICE_USER) for the fixture's lifetime. MonitorTest points the
 * monitor at its ProgramFolder when built and drops the window before clearing it.
 */
#include "tests/monitor/MonitorFixture.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>


#include "tests/support/DbCheck.h"

namespace ostrel::test {

namespace fs = std::filesystem;

// Checks the condition, then the deadline, then sleeps 10 ms, so a condition that holds on the
// last check still counts; false comes only after more than 60 s without it holding.
bool waitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

FakeSystemd::FakeSystemd() {
  fs::create_directories(state_);
  fs::create_directories(bin_);
  fs::copy_file(FAKE_SYSTEMCTL_SCRIPT, bin_ / "systemctl");
  fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
  writeScript(bin_ / "pkexec", "echo \"$*\" >> '" + (root_.path() / "pkexec.calls").string() + "'\nexec \"$@\"\n");
  writeScript(bin_ / "xdg-open", "echo \"$*\" >> '" + (root_.path() / "xdg-open.calls").string() + "'\n");
  const char* path = std::getenv("PATH");
  // With PATH unset, /usr/bin:/bin follows the fake bin folder, so the fakes come first and the
  // usual tools stay reachable.
  path_ = std::make_unique<ScopedEnv>("PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  unitDirVariable_ = std::make_unique<ScopedEnv>("OSTREL_UNIT_DIR", units_.path().string());
  stateVariable_ = std::make_unique<ScopedEnv>("FAKE_SYSTEMCTL_STATE", state_.string());
  // The server's install script gives the service user the program
  // folder's writable parts: here the user running the test.
  const passwd* self = ::getpwuid(::geteuid());
  // No passwd entry for the effective uid gives an empty service user name.
  serviceUserVariable_ = std::make_unique<ScopedEnv>("OSTREL_SERVICE_USER", self != nullptr ? self->pw_name : "");
  // The four state folders exist before any unit does.
  for (const char* folder : {"loaded", "enabled", "active", "status"}) fs::create_directories(state_ / folder);
}

void FakeSystemd::install(const std::string& service, const std::string& activeState) {
  // A minimal unit that is marked loaded but not enabled, so enabled() stays false until the
  // scripted systemctl enables it.
  writeFile(unitFile(service), "[Service]\nExecStart=/bin/true\n");
  writeFile(state_ / "loaded" / (service + ".service"), "");
  setActive(service, activeState);
}

void FakeSystemd::remove(const std::string& service) {
  fs::remove(unitFile(service));
  // fs::remove returns false for a missing path, so markers a unit never had are skipped.
  for (const char* folder : {"loaded", "enabled", "active", "status"}) fs::remove(state_ / folder / (service + ".service"));
}

void FakeSystemd::setActive(const std::string& service, const std::string& activeState,
                            const std::string& statusText) {
  writeFile(state_ / "active" / (service + ".service"), activeState + "\n");
  // An empty status text leaves the status file empty rather than holding a lone newline.
  writeFile(state_ / "status" / (service + ".service"), statusText.empty() ? "" : statusText + "\n");
}

void FakeSystemd::setDown(bool down) {
  if (down) {
    // Only the file's presence is the signal; its content is empty.
    writeFile(state_ / "down", "");
  } else {
    fs::remove(state_ / "down");
  }
}

bool FakeSystemd::loaded(const std::string& service) const {
  return fs::exists(state_ / "loaded" / (service + ".service"));
}

bool FakeSystemd::enabled(const std::string& service) const {
  return fs::exists(state_ / "enabled" / (service + ".service"));
}

std::string FakeSystemd::activeState(const std::string& service) const {
  const fs::path file = state_ / "active" / (service + ".service");
  // A unit without an active marker reads as inactive, as after remove().
  if (!fs::exists(file)) return "inactive";
  std::string text = readFile(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string FakeSystemd::calls() const {
  // Before any systemctl call there is no calls file, which reads as empty.
  return fs::exists(state_ / "calls") ? readFile(state_ / "calls") : std::string();
}

void FakeSystemd::clearCalls() { fs::remove(state_ / "calls"); }

std::string FakeSystemd::pkexecCalls() const {
  const fs::path file = root_.path() / "pkexec.calls";
  return fs::exists(file) ? readFile(file) : std::string();
}

std::string FakeSystemd::browserCalls() const {
  const fs::path file = root_.path() / "xdg-open.calls";
  return fs::exists(file) ? readFile(file) : std::string();
}

MonitorTest::MonitorTest() { monitor::setAppDir(folder.dir()); }

MonitorTest::~MonitorTest() {
  // The window is destroyed while the program folder is still set; setAppDir("") comes only after.
  form.reset();
  monitor::setAppDir("");
}

void MonitorTest::placeServerProgram() { writeScript(folder.path() / "ostrel", "exit 0\n"); }

monitor::TForm1& MonitorTest::makeWindow(bool show) {
  form = std::make_unique<monitor::TForm1>();
  if (show) form->show();
  return *form;
}

std::vector<data::Row> MonitorTest::servlog(const std::string& sql) const {
  return queryDatabase(folder.servlogDb(), sql);
}

void MonitorTest::servlogExecute(const std::string& sql) const { executeOnDatabase(folder.servlogDb(), sql); }

}  // namespace ostrel::test
