// The service panels of the monitor window: polling the three services
// every 3 seconds, and their install-or-start, stop, uninstall and
// start-page buttons. Installing and uninstalling go through the service
// scripts run as root (RunAsAdmin), starting and stopping through the
// service manager; neither waits, so the next poll shows the outcome.

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <exception>

#include "monitor/CaptionButton.h"
#include "monitor/ServiceScripts.h"
#include "monitor/PanelStatusBar.h"
#include "monitor/srv_unit1.h"
#include "monitor/srvman.h"
#include "platform/ui/MessageBoxes.h"

namespace ostrel::monitor {

namespace {

constexpr const char* kUninstallingText = "Uninstalling Service.";
constexpr const char* kNoServiceManagerText = "Could not connect to Services Console.";

// Switches a timer on without restarting one that runs already.
void switchOn(QTimer* timer) {
  if (!timer->isActive()) timer->start();
}

}  // namespace

void TForm1::Timer2Timer() {
  Timer2->stop();
  Timer2->setInterval(kPollIntervalMs);
  try {
    CheckServerStatus();
    CheckCorvaleStatus();
    CheckPellionStatus();
  } catch (const std::exception& e) {
    showError(e.what());
  }
  Timer2->start();
}

void TForm1::CheckServerStatus() { checkStatus(server_); }
void TForm1::CheckCorvaleStatus() { checkStatus(corvale_); }
void TForm1::CheckPellionStatus() { checkStatus(pellion_); }

void TForm1::checkStatus(ServicePanel& panel) {
  *panel.state = 0;
  // Without the server's tabs (no server program) the server is not watched.
  if (panel.isServer && !PageControl1->isTabVisible(0)) return;
  {
    TServiceManager manager;
    if (!manager.Connect(nullptr, nullptr, SC_MANAGER_CONNECT)) {
      if (panel.isServer) ui::messageBoxes().error("Error", kNoServiceManagerText);
    } else if (manager.OpenServiceConnection(panel.entry->serviceName)) {
      *panel.state = static_cast<std::int32_t>(manager.GetStatus());
    }
  }
  showState(panel);
}

void TForm1::showState(ServicePanel& panel) {
  const std::int32_t state = *panel.state;
  const char* text = state == SERVICE_STOPPED   ? panel.stoppedText
                     : state == SERVICE_RUNNING ? panel.runningText
                                                : panel.notInstalledText;
  panel.statusBar->setPanelText(text);

  const bool absent = state == 0;
  const bool stopped = state == SERVICE_STOPPED;
  const bool running = state == SERVICE_RUNNING;
  panel.installOrStart->setEnabled(absent || stopped);
  panel.uninstall->setEnabled(!absent);
  panel.stop->setEnabled(running);
  if (panel.displayLocally != nullptr) panel.displayLocally->setEnabled(running);
  panel.redLamp->setVisible(absent || stopped);
  panel.greenLamp->setVisible(running);
}

void TForm1::installOrStart(ServicePanel& panel) {
  switchOn(Timer2);
  if (*panel.state == SERVICE_RUNNING) return;
  Timer2->stop();
  try {
    const bool started = *panel.state == SERVICE_STOPPED && StartServiceByName(panel.entry->serviceName);
    // A start the service manager refuses (no root, say) goes through the
    // install script, which starts an installed service too.
    if (!started) {
      if (const std::string problem = installProblem(*panel.entry, AppDir()); !problem.empty()) {
        showError("Cannot install the service " + std::string(panel.entry->serviceName) + ": " + problem);
      } else {
        RunAsAdmin(AppDir() + panel.entry->installScript, "");
      }
    }
  } catch (const std::exception& e) {
    showError(e.what());
  }
  panel.installOrStart->setEnabled(false);
  switchOn(Timer2);
}

void TForm1::stopService(ServicePanel& panel) {
  if (panel.isServer) Timer2->stop();
  try {
    StopServiceByName(panel.entry->serviceName);
  } catch (const std::exception& e) {
    showError(e.what());
  }
  if (panel.isServer) switchOn(Timer2);
}

void TForm1::uninstall(ServicePanel& panel) {
  Timer2->stop();
  try {
    RunAsAdmin(AppDir() + panel.entry->uninstallScript, "");
  } catch (const std::exception& e) {
    showError(e.what());
  }
  panel.uninstall->setEnabled(false);
  panel.stop->setEnabled(false);
  panel.statusBar->setPanelText(kUninstallingText);
  Timer2->setInterval(kAfterUninstallIntervalMs);
  Timer2->start();
}

void TForm1::displayLocally(ServicePanel& panel) {
  OpenWebAddress("http://localhost:" + panel.port->text().toStdString() + "/$/start");
}

void TForm1::BitBtn2Click() { installOrStart(server_); }
void TForm1::BitBtn3Click() { stopService(server_); }
void TForm1::BitBtn4Click() { uninstall(server_); }
void TForm1::BitBtn7Click() { installOrStart(corvale_); }
void TForm1::BitBtn8Click() { stopService(corvale_); }
void TForm1::BitBtn9Click() { uninstall(corvale_); }
void TForm1::BitBtn10Click() { installOrStart(pellion_); }
void TForm1::BitBtn11Click() { stopService(pellion_); }
void TForm1::BitBtn12Click() { uninstall(pellion_); }
void TForm1::BitBtn13Click() { displayLocally(corvale_); }
void TForm1::BitBtn14Click() { displayLocally(pellion_); }
void TForm1::BitBtn15Click() { OpenWebAddress(kHelpAddress); }

}  // namespace ostrel::monitor
