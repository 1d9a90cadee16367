#include "hosts/service/ServiceInstall.h"

#include <cstdio>

#include "platform/service/UnitFile.h"

namespace ostrel::servicehost {

int installService(const std::string& executable, bool silent, service::SystemctlRunner& runner) {
  const std::string folder = service::unitFolder();
  if (executable.empty()) {
    std::fprintf(stderr, "ostrel: cannot install the service: the program's own path is unknown\n");
    return 1;
  }
  const std::string reason = service::install(folder, executable, runner);
  if (!reason.empty()) {
    std::fprintf(stderr, "ostrel: cannot install the service %s: %s\n", service::kServiceName, reason.c_str());
    return 1;
  }
  if (!silent) {
    std::printf("Service %s (%s) installed successfully: %s%s\n", service::kServiceName,
                service::kServiceDisplayName, folder.c_str(), service::kUnitFileName);
  }
  return 0;
}

int uninstallService(bool silent, service::SystemctlRunner& runner) {
  const std::string folder = service::unitFolder();
  const std::string reason = service::uninstall(folder, runner);
  if (!reason.empty()) {
    std::fprintf(stderr, "ostrel: cannot uninstall the service %s: %s\n", service::kServiceName, reason.c_str());
    return 1;
  }
  if (!silent) {
    std::printf("Service %s (%s) uninstalled successfully\n", service::kServiceName,
                service::kServiceDisplayName);
  }
  return 0;
}

}  // namespace ostrel::servicehost
