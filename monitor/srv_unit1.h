#pragma once
// The monitor window "Vantry Server Monitor".
//
// It installs, starts, stops and uninstalls the server's systemd service
// and the two companion modules' services and shows their state, polled
// every 3 seconds; it shows the server's open sessions and the session
// history from the session log "servlog.fdb" (reloaded every 10 seconds,
// the history a page of its newest rows at a time),
// marks a session for the server to disconnect and deletes history rows;
// and it edits the server's options, its allowed client addresses and the
// modules' ports. It shares only files and the session log with the
// server.
//
// Everything runs on the main thread. Failures are reported in message
// boxes (ui::messageBoxes()), so tests can read and answer them.
//
// Start-up: set AppDir (MonitorFolders.h), then create the window (its
// creation settles the folders, the session log's connection file and the
// service scripts) and show it (the views load, the polling starts, the
// options load).

#include <QMainWindow>

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/MonitorFolders.h"
#include "monitor/ServiceRoutines.h"
#include "monitor/ServiceScripts.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QShowEvent;
class QTabWidget;
class QTableWidget;
class QTimer;
class QGroupBox;
class QPushButton;

namespace ostrel::monitor {

class CaptionButton;
class PanelStatusBar;
class RadioGroup;

inline constexpr const char* kWindowCaption = "Vantry Server Monitor";
// The help page the "Web Help" button opens.
inline constexpr const char* kHelpAddress = "https://vantry.example/help/server-monitor";
inline constexpr int kViewsIntervalMs = 10000;
inline constexpr int kPollIntervalMs = 3000;
inline constexpr int kAfterUninstallIntervalMs = 5000;

// Rows of LOG the Session Log view loads at first and adds each time
// older rows are asked for: the history grows without end, a reload every
// 10 seconds must not.
inline constexpr int kSessionLogPageRows = 500;

class TForm1 : public QMainWindow {
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // ---- Start-up (creation and show) ---------------------------------------
  // Settles folders, the session log's connection file and the scripts; a
  // script that cannot be written is reported and the window is made all
  // the same.
  void FormCreate();
  // Active Sessions first, both views loaded, the polling switched on (its
  // first tick 3 seconds later), the options loaded; without the server's
  // program "ostrel" in AppDir only the Web Modules tab and the module
  // controls remain.
  void FormShow();

  // ---- Service panels and polling -----------------------------------------
  void Timer2Timer();
  void CheckServerStatus();
  void CheckCorvaleStatus();
  void CheckPellionStatus();
  void BitBtn2Click();   // install or start the server's service
  void BitBtn3Click();   // stop it
  void BitBtn4Click();   // uninstall it
  void BitBtn7Click();   // Corvale: install or start
  void BitBtn8Click();   // Corvale: stop
  void BitBtn9Click();   // Corvale: uninstall
  void BitBtn10Click();  // Pellion: install or start
  void BitBtn11Click();  // Pellion: stop
  void BitBtn12Click();  // Pellion: uninstall
  void BitBtn13Click();  // Corvale: start page in the browser
  void BitBtn14Click();  // Pellion: start page in the browser
  void BitBtn15Click();  // Web Help

  // ---- Session views ------------------------------------------------------
  // Loads the session log's connection file just before every connect.
  void SQLConnectionLogBeforeConnect(db::SqlConnection& connection);
  // Reloads both views. A session log that cannot be read is reported once
  // until a reload succeeds again; the reloads go on, so the views recover.
  void Timer1Timer();
  // Reloads the Session Log view.
  void Button3Click();
  // Shows another page of older Session Log rows (also when the view is
  // scrolled to its end and older rows are there).
  void Button4Click();
  // Marks the current Active Sessions row for the server to disconnect.
  void Button1Click();
  // Deletes the current Session Log row (only that one).
  void Button2Click();

  // ---- Options editor -----------------------------------------------------
  void LoadOptions();
  void BitBtn5Click();  // save "ostrel.ini" and "ostrelip.txt"
  void BitBtn6Click();  // save "corvale.ini"

  // The last polled state of each service (0: not polled, not installed or
  // not readable; else a state code of TServiceManager::GetStatus).
  std::int32_t serviceStat() const { return ServiceStat; }
  std::int32_t serviceStatCorvale() const { return ServiceStatCorvale; }
  std::int32_t serviceStatPellion() const { return ServiceStatPellion; }

  // ---- Components ---------------------------------------------------------
  // Right-hand panel.
  CaptionButton* BitBtn1;  // close
  CaptionButton* BitBtn15; // "Web Help"
  QLabel* Image1;          // server: red lamp
  QLabel* Image2;          // server: green lamp
  QLabel* Image3;          // Corvale: red lamp
  QLabel* Image4;          // Corvale: green lamp
  QLabel* Image5;          // Pellion: red lamp
  QLabel* Image6;          // Pellion: green lamp
  CaptionButton* BitBtn2;
  CaptionButton* BitBtn3;
  CaptionButton* BitBtn4;

  QTabWidget* PageControl1;
  QWidget* TabSheet1;  // "Active Sessions"
  QWidget* TabSheet2;  // "Session Log"
  QWidget* Options;    // "Options"
  QWidget* TabSheet3;  // "Web Modules"

  QTableWidget* DBGrid1;
  QPushButton* Button1;
  QTableWidget* DBGrid2;
  QPushButton* Button2;
  QPushButton* Button3;  // "Refresh", never visible
  QPushButton* Button4;  // "Load Older Sessions", enabled while older rows are left

  QLineEdit* PortEd;
  QLineEdit* TimeoutEd;
  RadioGroup* RadioGroup1;
  QPlainTextEdit* Memo1;
  CaptionButton* BitBtn5;

  QGroupBox* GroupBox1;  // Corvale module
  QLineEdit* Edit2;
  CaptionButton* BitBtn7;
  CaptionButton* BitBtn8;
  CaptionButton* BitBtn9;
  CaptionButton* BitBtn13;
  PanelStatusBar* StatusBar2;
  QGroupBox* GroupBox2;  // Pellion module
  QLineEdit* Edit1;
  CaptionButton* BitBtn10;
  CaptionButton* BitBtn11;
  CaptionButton* BitBtn12;
  CaptionButton* BitBtn14;
  PanelStatusBar* StatusBar3;
  CaptionButton* BitBtn6;

  PanelStatusBar* StatusBar1;

  QTimer* Timer1;  // session views, 10 s, on from creation
  QTimer* Timer2;  // service polling, 3 s, off until shown

  db::SqlConnection SQLConnectionLog{"servlog.fdb"};
  db::SqlDataSet SQLDataSetLog{&SQLConnectionLog};
  db::DataSetProvider DataSetProviderLog{&SQLDataSetLog, "DataSetProviderLog"};
  db::ClientDataSet ClientDataSetLog{&DataSetProviderLog};
  db::ClientDataSet ClientDataSetLogOld{&DataSetProviderLog};

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // One of the three services with its controls; every rule of the panels
  // is written once over this.
  struct ServicePanel {
    const ServiceEntry* entry;
    std::int32_t* state;
    CaptionButton* installOrStart;
    CaptionButton* stop;
    CaptionButton* uninstall;
    CaptionButton* displayLocally;  // null for the server
    QLineEdit* port;                // null for the server
    PanelStatusBar* statusBar;
    QLabel* redLamp;
    QLabel* greenLamp;
    const char* stoppedText;
    const char* runningText;
    const char* notInstalledText;
    bool isServer;
  };

  void buildWindow();
  QWidget* buildRightPanel();
  QWidget* buildActiveSessionsTab();
  QWidget* buildSessionLogTab();
  QWidget* buildOptionsTab();
  QWidget* buildWebModulesTab();
  QGroupBox* buildModuleBox(const QString& title, QLineEdit*& port, CaptionButton*& installOrStart,
                            CaptionButton*& stop, CaptionButton*& uninstall, CaptionButton*& displayLocally,
                            PanelStatusBar*& statusBar, const QString& installCaption, const QString& stopCaption,
                            const QString& uninstallCaption);
  void connectHandlers();

  void checkStatus(ServicePanel& panel);
  void showState(ServicePanel& panel);
  void installOrStart(ServicePanel& panel);
  void stopService(ServicePanel& panel);
  void uninstall(ServicePanel& panel);
  void displayLocally(ServicePanel& panel);

  // Loads one view: closes `data`, runs `sql` and fetches its rows.
  void loadView(db::ClientDataSet& data, const std::string& sql);
  void showActiveSessions();
  void showSessionLog();
  // Loads the newest sessionLogRows_ rows of LOG into ClientDataSetLogOld.
  void loadSessionLog();
  void reportViewFailure(const std::string& message);
  // Runs a bound-parameter statement on the session log, connected only
  // for the statement. False, with the error shown, when it failed.
  bool changeSessionLog(const std::string& sql, const std::vector<data::Value>& params);

  // An error no handler expects, shown as the program shows such errors.
  void showError(const std::string& message);

  std::int32_t ServiceStat = 0;
  std::int32_t ServiceStatCorvale = 0;
  std::int32_t ServiceStatPellion = 0;
  ServicePanel server_{};
  ServicePanel corvale_{};
  ServicePanel pellion_{};
  bool viewsFailing_ = false;  // the last reload failed and its error was shown
  // The Session Log shows the newest rows of LOG only: this many, one
  // page (kSessionLogPageRows) more each time older rows are asked for.
  int sessionLogRows_ = kSessionLogPageRows;
  bool olderSessionLogRows_ = false;  // the last load filled its page
};

}  // namespace ostrel::monitor
