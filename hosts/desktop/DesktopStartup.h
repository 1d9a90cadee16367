#pragma once
// Start-up of the desktop program: the program folder, then the server
// container, whose creation starts the server.

#include <memory>
#include <string>

#include "server/container/ServerContainerUnit1.h"

namespace ostrel::desktop {

// Sets up the program folder `appDir` (ending in "/"): the Firebird root
// (unless FIREBIRD is set), AppDir and the derived folders with their
// connection files. Errors are thrown.
void setUpProgramFolder(const std::string& appDir);

// Creates the container. A start-up that did not complete is shown in an
// error box (ui::messageBoxes()) and written to stderr; the container is
// returned all the same (it does not listen). Only when the container
// cannot be created at all is the result null, after the same report.
std::unique_ptr<container::TLibServer> createServer(const container::ContainerSettings& settings = {});

}  // namespace ostrel::desktop
