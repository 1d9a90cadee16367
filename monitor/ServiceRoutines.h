#pragma once
// The monitor's requests to the system: start and stop a service by name,
// run a script with root rights, open a web address. None of them waits for
// what it started; the status polling shows the outcome.

#include <string>

namespace ostrel::monitor {

// Opens the manager and the service with full access and asks it to start
// (TServiceManager::StartService). True when the request was accepted.
// Without root, or for a service that is not installed or not stopped,
// false without touching the service.
bool StartServiceByName(const std::string& serviceName);

// The same with a stop request.
bool StopServiceByName(const std::string& serviceName);

// Starts `fileName` with /bin/sh as root: directly when the process has
// full access (currentServiceControl()), else through `pkexec /bin/sh`,
// which asks the user to authenticate. `parameters`, when not empty, is
// split like a command line and passed after the file name. The script
// runs detached in its own folder with standard output and error going to
// its name followed by ".log" ("_inst_lib.sh.log"), emptied at each run; it
// is not waited for. True when the program could be started.
bool RunAsAdmin(const std::string& fileName, const std::string& parameters);

// Opens `address` in the user's browser (xdg-open), detached. True when
// xdg-open could be started.
bool OpenWebAddress(const std::string& address);

}  // namespace ostrel::monitor
