#pragma once
// Running the server as the service LibServer.
//
// The start-up sets up the program folder (Firebird root, folders,
// connection files) and creates the server container, whose creation
// starts the server; then the service start request runs (the server
// listens even when a later step of the start-up failed, as a start
// request of the service manager always did). systemd hears READY=1 and
// "Running"; afterwards the control signals are served on the main thread:
// SIGTERM/SIGINT stop the service (the container is destroyed), SIGUSR1
// pauses it (not listening, "Paused"), SIGUSR2 continues it (listening on
// the same port, "Running").

#include <string>

namespace ostrel::servicehost {

// Runs the service with `appDir` (ending in "/") as the program folder
// until a stop request. The control signals must already be blocked
// (SignalWatcher::blockControlSignals) before any thread started.
// Returns the program's exit code: 0 after a stop request, 1 when the
// server could not be started.
int runService(const std::string& appDir);

}  // namespace ostrel::servicehost
