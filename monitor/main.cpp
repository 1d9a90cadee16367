// ostrelmon: the administrator's window onto the library server. It
// installs and controls the server's systemd service and the companion
// modules' services, shows and cancels the server's sessions and edits the
// server's options. It shares only files and the session log with the
// server.

#include <QApplication>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <string>

#include "monitor/MonitorFolders.h"
#include "monitor/srv_unit1.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/service/SignalWatcher.h"
#include "platform/ui/MessageBoxes.h"
#include "platform/ui/StopSignals.h"
#include "platform/ui/ProgramFolderArgument.h"
#include "server/core/ServerGlobals.h"


int main(int argc, char** argv) {
  using namespace ostrel;
  // The Firebird engine catches SIGTERM and SIGINT for itself once loaded
  // and keeps the process alive; blocked before any thread starts, they go
  // to the watcher below instead, which ends the program even while a
  // start-up error box is open.
  service::SignalWatcher::blockControlSignals();
  QApplication app(argc, argv);
  ui::StopSignals stopSignals;

  std::string appDir, error;
  if (!ostrel::ui::programFolderFromArguments(QApplication::arguments(), "ostrelmon", appDir, error)) {
    std::fprintf(stderr, "ostrelmon: %s\n", error.c_str());
    return 2;
  }
  // The session log is shared with a running server: the program folder's
  // Firebird root (SuperClassic) before the first attach.
  db::useFirebirdRoot(db::programFirebirdRoot(appDir));
  // The database password comes from the program folder's settings.
  methods::setAppDir(appDir);
  monitor::setAppDir(appDir);

  monitor::TForm1 window;
  // Message boxes stand over the window.
  ui::QtMessageBoxes boxes(&window);
  ui::ScopedMessageBoxes useBoxes(boxes);
  stopSignals.setCloser([&window] { window.close(); });
  if (stopSignals.stopRequested()) return 0;
  window.show();
  if (stopSignals.stopRequested()) return 0;
  const int exitCode = app.exec();
  stopSignals.stop();
  return exitCode;
}
