// ostrel: the library server without a window, run by systemd as the
// service LibServer, or in the foreground until Ctrl-C.

#include <cstdio>
#include <string>
#include <vector>

#include "hosts/service/CommandLine.h"
#include "hosts/service/ExecutablePath.h"
#include "hosts/service/ServiceInstall.h"
#include "hosts/service/ServiceRun.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/service/FileLimit.h"
#include "platform/service/SignalWatcher.h"
#include "platform/service/SystemctlRunner.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  // Before any thread starts, so every thread inherits the blocked mask and
  // the control signals reach only the watcher.
  service::SignalWatcher::blockControlSignals();
  service::tuneAllocatorForServer();
  service::raiseOpenFileLimit();

  const servicehost::CommandLine line =
      servicehost::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.error.empty()) {
    std::fprintf(stderr, "ostrel: %s\n%s", line.error.c_str(), servicehost::usageText().c_str());
    return 2;
  }

  service::SpawnSystemctlRunner systemctl;
  switch (line.action) {
    case servicehost::Action::Help:
      std::printf("%s", servicehost::usageText().c_str());
      return 0;
    case servicehost::Action::Install:
      return servicehost::installService(servicehost::executablePath(), line.silent, systemctl);
    case servicehost::Action::Uninstall:
      return servicehost::uninstallService(line.silent, systemctl);
    case servicehost::Action::Run:
      break;
  }

  const std::string appDir = line.appDir.empty() ? servicehost::executableFolder() : line.appDir;
  if (appDir.empty()) {
    std::fprintf(stderr, "ostrel: cannot find the program folder\n");
    return 1;
  }
  return servicehost::runService(appDir);
}
