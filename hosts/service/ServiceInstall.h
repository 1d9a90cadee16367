#pragma once
// `ostrel INSTALL` and `ostrel UNINSTALL`: the service's unit file.

#include <string>

#include "platform/service/SystemctlRunner.h"

namespace ostrel::servicehost {

// Refuses a program path systemd cannot run (service::unitPathProblem),
// makes the service user (service::serviceUser()) when missing and gives it
// the program folder's writable parts (service::serviceAccountCommands),
// then writes LibServer.service for `executable` into the unit folder in
// force (service::unitFolder()) and reloads systemd through `runner`. Prints a
// confirmation on stdout unless `silent`; a failure always goes to stderr.
// Returns the program's exit code (0 on success, 1 on failure).
int installService(const std::string& executable, bool silent, service::SystemctlRunner& runner);

// Removes LibServer.service and reloads systemd; otherwise as above.
int uninstallService(bool silent, service::SystemctlRunner& runner);

}  // namespace ostrel::servicehost
