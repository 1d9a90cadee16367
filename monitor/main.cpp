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
#include "server/methods/ServerGlobals.h"

namespace {

// The program folder: --app-dir DIR, else the executable's folder; always
// absolute, since the service scripts name programs in it.
bool programFolder(const QStringList& args, std::string& appDir, std::string& error) {
  appDir.clear();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--app-dir" && i + 1 < args.size() && !args[i + 1].isEmpty()) {
      appDir = args[++i].toStdString();
    } else {
      error = "unknown argument: " + args[i].toStdString() + "\nusage: ostrelmon [--app-dir DIR]";
      return false;
    }
  }
  if (appDir.empty()) appDir = QCoreApplication::applicationDirPath().toStdString();
  std::error_code ignored;
  appDir = std::filesystem::absolute(appDir, ignored).lexically_normal().string();
  if (appDir.empty() || appDir.back() != '/') appDir += '/';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  // The Firebird engine catches SIGTERM and SIGINT for itself once loaded
  // and keeps the process alive; blocked before any thread starts, they go
  // to the watcher below instead, which closes the window.
  service::SignalWatcher::blockControlSignals();
  QApplication app(argc, argv);

  std::string appDir, error;
  if (!programFolder(QApplication::arguments(), appDir, error)) {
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
  service::SignalWatcher stopSignals([&window](service::ServiceRequest request) {
    if (request == service::ServiceRequest::Stop) {
      QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
    }
  });
  window.show();
  const int exitCode = app.exec();
  stopSignals.stop();
  return exitCode;
}
