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

namespace {

// The program folder: --app-dir DIR, else the executable's folder.
bool programFolder(const QStringList& args, std::string& appDir, std::string& error) {
  appDir.clear();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--app-dir" && i + 1 < args.size() && !args[i + 1].isEmpty()) {
      appDir = args[++i].toStdString();
    } else {
      error = "unknown argument: " + args[i].toStdString() + "\nusage: ostrelapp [--app-dir DIR]";
      return false;
    }
  }
  if (appDir.empty()) appDir = QCoreApplication::applicationDirPath().toStdString();
  if (appDir.back() != '/') appDir += '/';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  // Before any thread starts: the control signals go to the watcher only.
  service::SignalWatcher::blockControlSignals();
  service::tuneAllocatorForServer();
  service::raiseOpenFileLimit();
  QApplication app(argc, argv);

  std::string appDir, error;
  if (!programFolder(QApplication::arguments(), appDir, error)) {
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
  service::SignalWatcher stopSignals([&window](service::ServiceRequest request) {
    if (request == service::ServiceRequest::Stop) {
      QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
    }
  });

  window.show();
  const int exitCode = app.exec();

  stopSignals.stop();
  window.Timer1->stop();
  window.setContainer(nullptr);
  server.reset();  // ServiceDestroy
  return exitCode;
}
