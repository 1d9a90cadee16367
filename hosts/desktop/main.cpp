// ostrelapp: the library server as a desktop program with a small window
// that shows the listening port and the open sessions. Closing the window
// (or SIGTERM / Ctrl-C) ends the program and destroys the server.

#include <QApplication>
#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "hosts/desktop/DesktopStartup.h"
#include "hosts/desktop/Unit1.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/service/FileLimit.h"
#include "platform/service/SignalWatcher.h"
#include "platform/ui/MessageBoxes.h"
#include "platform/ui/StopSignals.h"
#include "platform/ui/ProgramFolderArgument.h"


int main(int argc, char** argv) {
  using namespace ostrel;
  // Before any thread starts: the control signals go to the watcher only,
  // which ends the program even while a start-up error box is open.
  service::SignalWatcher::blockControlSignals();
  service::tuneAllocatorForServer();
  service::raiseOpenFileLimit();
  QApplication app(argc, argv);
  ui::StopSignals stopSignals;

  std::string appDir, error;
  if (!ostrel::ui::programFolderFromArguments(QApplication::arguments(), "ostrelapp", appDir, error)) {
    std::fprintf(stderr, "ostrelapp: %s\n", error.c_str());
    return 2;
  }
  try {
    desktop::setUpProgramFolder(appDir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrelapp: %s\n", e.what());
    ui::messageBoxes().error(desktop::kWindowCaption, e.what());
    return 1;
  }

  desktop::TForm1 window;
  std::unique_ptr<container::TLibServer> server = desktop::createServer();
  window.setContainer(server.get());

  // A stop signal closes the window as a click on its close button would.
  stopSignals.setCloser([&window] { window.close(); });

  int exitCode = 0;
  if (!stopSignals.stopRequested()) window.show();
  if (!stopSignals.stopRequested()) exitCode = app.exec();

  stopSignals.stop();
  window.Timer1->stop();
  window.setContainer(nullptr);
  server.reset();  // ServiceDestroy
  return exitCode;
}
