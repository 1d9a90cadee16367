#include "hosts/service/ServiceInstall.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/db/FirebirdRoot.h"
#include "platform/service/ProcessRunner.h"
#include "platform/service/ServiceAccount.h"
#include "platform/service/UnitFile.h"

namespace ostrel::servicehost {

namespace {

int installFailure(const std::string& reason) {
  std::fprintf(stderr, "ostrel: cannot install the service %s: %s\n", service::kServiceName, reason.c_str());
  return 1;
}

}  // namespace

int installService(const std::string& executable, bool silent, service::SystemctlRunner& runner) {
  const std::string folder = service::unitFolder();
  if (executable.empty()) {
    std::fprintf(stderr, "ostrel: cannot install the service: the program's own path is unknown\n");
    return 1;
  }
  if (const std::string problem = service::unitPathProblem(executable); !problem.empty()) {
    return installFailure(problem);
  }
  // What cannot work is refused before anything changes. The system's own
  // unit folder needs systemd running; a folder given in $OSTREL_UNIT_DIR
  // (a package being built, a test) does not.
  const char* givenFolder = std::getenv(service::kUnitFolderVariable);
  const bool systemFolder = givenFolder == nullptr || *givenFolder == '\0';
  if (const std::string problem = service::unitFolderProblem(folder, systemFolder); !problem.empty()) {
    return installFailure(problem);
  }
  // The service user and its rights in the program folder come first: a
  // unit naming a user that does not exist would never start.
  const std::string user = service::serviceUser();
  const std::string appDir = std::filesystem::path(executable).parent_path().string() + "/";
  const service::ProcessResult account =
      service::runProcess({"/bin/sh", "-c", service::serviceAccountCommands(
          appDir, user, db::sharedLockFolder(db::programFirebirdRoot(appDir)).string())});
  if (account.exitCode != 0) {
    std::string output = account.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return installFailure("cannot prepare the service user " + user + " and its folders" +
                          (output.empty() ? std::string() : ": " + output));
  }
  const std::string reason = service::install(folder, executable, user, runner);
  if (!reason.empty()) return installFailure(reason);
  if (!silent) {
    std::printf("Service %s (%s) installed successfully: %s%s (runs as %s)\n", service::kServiceName,
                service::kServiceDisplayName, folder.c_str(), service::kUnitFileName, user.c_str());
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
