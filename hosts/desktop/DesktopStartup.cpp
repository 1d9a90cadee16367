#include "hosts/desktop/DesktopStartup.h"

#include <cstdio>
#include <exception>

#include "hosts/desktop/Unit1.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/ui/MessageBoxes.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/ProgramRoot.h"
#include "server/methods/ServerGlobals.h"

namespace ostrel::desktop {

void setUpProgramFolder(const std::string& appDir) {
  db::useFirebirdRoot(db::programFirebirdRoot(appDir));
  methods::setAppDir(appDir);
  methods::InitDataFolders();
  methods::CompleteProgramRoot();
}

std::unique_ptr<container::TLibServer> createServer(const container::ContainerSettings& settings) {
  std::unique_ptr<container::TLibServer> server;
  std::string failure;
  try {
    server = std::make_unique<container::TLibServer>(settings);
    failure = server->startupError();  // the container wrote it to stderr
  } catch (const std::exception& e) {
    failure = e.what();
    std::fprintf(stderr, "ostrelapp: the server could not be created: %s\n", failure.c_str());
  }
  if (!failure.empty()) ui::messageBoxes().error(kWindowCaption, failure);
  return server;
}

}  // namespace ostrel::desktop
