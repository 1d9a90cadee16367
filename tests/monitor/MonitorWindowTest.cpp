// The monitor window as it is made and shown: every control with its
// caption, hint and first state, the show handler's order of work, the
// window without the server's program, and a picture of each tab.

#include <gtest/gtest.h>

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QValidator>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/CaptionButton.h"
#include "monitor/PanelStatusBar.h"
#include "monitor/RadioGroup.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::MonitorTest;
using test::writeFile;

// Converting to std::string lets EXPECT_EQ compare against string literals and print readable text
// when a check fails.
std::string str(const QString& text) { return text.toStdString(); }

// findChildren searches every level below parent, so labels inside nested group boxes count too;
// labels with empty text, such as those holding only a pixmap, are skipped.
std::vector<std::string> labelTexts(const QWidget& parent) {
  std::vector<std::string> texts;
  for (const QLabel* label : parent.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts.push_back(str(label->text()));
  }
  return texts;
}

// Matches the whole text exactly, so "Port :" is found but "Port" is not; the label list is
// rebuilt on every call.
bool hasLabel(const QWidget& parent, const std::string& text) {
  for (const std::string& label : labelTexts(parent)) {
    if (label == text) return true;
  }
  return false;
}

using WindowTest = MonitorTest;

TEST_F(WindowTest, ControlsHaveTheirCaptionsHintsAndFirstStates) {
  TForm1& w = makeWindow(false);
  // The title, the fixed size and the font's pixel size are checked before anything is shown.
  EXPECT_EQ(str(w.windowTitle()), "Vantry Server Monitor");
  EXPECT_EQ(w.width(), 992);
  EXPECT_EQ(w.height(), 443);
  EXPECT_EQ(w.font().pixelSize(), 13);

  struct Button {
    CaptionButton* button;
    const char* caption;
    bool enabled;
  };
  // Every caption button with its caption and whether it starts enabled; only the two "Display
  // Locally in IE" buttons start disabled.
  const std::vector<Button> buttons = {
      {w.BitBtn1, "Close", true},
      {w.BitBtn15, "Web Help", true},
      {w.BitBtn2, "Install/Start Vantry Server as a Service", true},
      {w.BitBtn3, "Stop Vantry Server Service", true},
      {w.BitBtn4, "Uninstall Vantry Server Service", true},
      {w.BitBtn5, "Save Options", true},
      {w.BitBtn6, "Save Options", true},
      {w.BitBtn7, "Install/Start Corvale Module as a Service", true},
      {w.BitBtn8, "Stop Corvale Module Service", true},
      {w.BitBtn9, "Uninstall Corvale Module Service", true},
      {w.BitBtn13, "Display Locally in IE", false},
      {w.BitBtn10, "Install/Start Pellion Module as a Service", true},
      {w.BitBtn11, "Stop Pellion Module Service", true},
      {w.BitBtn12, "Uninstall Pellion Module Service", true},
      {w.BitBtn14, "Display Locally in IE", false},
  };
  for (const Button& b : buttons) {
    EXPECT_EQ(str(b.button->caption()), b.caption);
    // Streaming the caption names the failing button, since several buttons share a caption.
    EXPECT_EQ(b.button->isEnabled(), b.enabled) << b.caption;
  }

  struct Lamp {
    QLabel* lamp;
    const char* hint;
    bool shown;
  };
  // Each module has a pair of lamps: the "not running" lamp starts shown and the "running" lamp
  // hidden, and every lamp's picture is 16 by 17.
  const std::vector<Lamp> lamps = {
      {w.Image1, "Vantry Server is not running", true},       {w.Image2, "Vantry Server is running", false},
      {w.Image3, "Corvale Module is not running", true},      {w.Image4, "Corvale Module is running", false},
      {w.Image5, "Pellion Search Module is not running", true}, {w.Image6, "Pellion Search Module is running", false},
  };
  for (const Lamp& l : lamps) {
    EXPECT_EQ(str(l.lamp->toolTip()), l.hint);
    // isHidden reads the widget's own hidden flag, so it holds before the window is ever on
    // screen, where isVisible would be false for every control.
    EXPECT_EQ(!l.lamp->isHidden(), l.shown) << l.hint;
    EXPECT_EQ(l.lamp->pixmap().size(), QSize(16, 17));
  }

  // ASSERT stops the test here, so the tab indexes 0 to 3 used below are in range.
  ASSERT_EQ(w.PageControl1->count(), 4);
  const char* tabs[] = {"Active Sessions", "Session Log", "Options", "Web Modules"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(str(w.PageControl1->tabText(i)), tabs[i]);
  // Tab 0 is TabSheet1 and tab 2 is the Options page that the label checks below search.
  EXPECT_EQ(w.PageControl1->widget(0), w.TabSheet1);
  EXPECT_EQ(w.PageControl1->widget(2), w.Options);
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);

  EXPECT_EQ(str(w.Button1->text()), "Disconnect Selected Session");
  EXPECT_EQ(str(w.Button2->text()), "Delete Selected Sessions");
  EXPECT_EQ(str(w.Button3->text()), "Refresh");
  // The Refresh button exists but starts hidden.
  EXPECT_TRUE(w.Button3->isHidden());
  // DBGrid1 picks one whole row at a time; DBGrid2 lets several rows be picked at once. Neither
  // grid can be edited.
  EXPECT_EQ(w.DBGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(w.DBGrid1->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(w.DBGrid1->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(w.DBGrid2->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(w.DBGrid2->selectionMode(), QAbstractItemView::ExtendedSelection);

  // The option labels are searched anywhere under the Options page, not only among its direct
  // children.
  for (const char* text : {"Port :", "Session Timeout (minutes):", "Allowed IP Addresses (1 per line):",
                           "Changing Options requires the server to be restarted.",
                           "WARNING! Changing Port and IP Address options may cause the clients to stop working!",
                           "Make sure this Port is open on your server (Firewall Inbound Rule)."}) {
    EXPECT_TRUE(hasLabel(*w.Options, text)) << text;
  }
  EXPECT_EQ(str(w.RadioGroup1->title()), "IP Address Restrictions :");
  ASSERT_EQ(w.RadioGroup1->count(), 2);
  EXPECT_EQ(str(w.RadioGroup1->item(0)), "Allow All IP Addresses");
  EXPECT_EQ(str(w.RadioGroup1->item(1)), "Allow ONLY Selected IP Addresses (Below)");
  // The first choice, "Allow All IP Addresses", is picked at start, and the address memo is empty.
  EXPECT_EQ(w.RadioGroup1->itemIndex(), 0);
  EXPECT_EQ(w.Memo1->toPlainText(), "");

  EXPECT_EQ(str(w.GroupBox1->title()), "Corvale Module : ");
  EXPECT_EQ(str(w.GroupBox2->title()), "Pellion Search Module : ");
  EXPECT_TRUE(hasLabel(*w.GroupBox1, "Port :"));
  EXPECT_TRUE(hasLabel(*w.GroupBox2, "Port :"));
  // isAncestorOf checks any depth. Edit2 sits in the first group box and Edit1 in the second, the
  // reverse of their numbering.
  EXPECT_TRUE(w.GroupBox1->isAncestorOf(w.Edit2)) << "Edit2 holds the Corvale port";
  EXPECT_TRUE(w.GroupBox2->isAncestorOf(w.Edit1)) << "Edit1 holds the Pellion port";
  EXPECT_TRUE(w.GroupBox1->isAncestorOf(w.StatusBar2));
  EXPECT_TRUE(w.GroupBox2->isAncestorOf(w.StatusBar3));

  // Every edit box takes digits only.
  for (QLineEdit* edit : {w.PortEd, w.TimeoutEd, w.Edit1, w.Edit2}) {
    // The same position variable is passed by reference to both calls; only the verdict is
    // checked. "930" is Acceptable, while "93a" with one letter is Invalid.
    QString typed = "930";
    int position = 0;
    EXPECT_EQ(edit->validator()->validate(typed, position), QValidator::Acceptable);
    typed = "93a";
    EXPECT_EQ(edit->validator()->validate(typed, position), QValidator::Invalid);
  }

  // All three status bars start with an empty panel.
  for (PanelStatusBar* bar : {w.StatusBar1, w.StatusBar2, w.StatusBar3}) EXPECT_EQ(bar->panelText(), "");
  // Timer1 already runs every 10000 ms after construction, while Timer2, set to 3000 ms, waits for
  // the show handler to start it.
  EXPECT_TRUE(w.Timer1->isActive());
  EXPECT_EQ(w.Timer1->interval(), 10000);
  EXPECT_FALSE(w.Timer2->isActive());
  EXPECT_EQ(w.Timer2->interval(), 3000);
  EXPECT_EQ(w.serviceStat(), 0);
  // Building the window raises no message box.
  EXPECT_TRUE(boxes.shown().empty());
}

// Tab 2 is picked before show() so that the show handler's move back to tab 0 can be seen.
TEST_F(WindowTest, ShowingLoadsTheViewsStartsThePollingAndLoadsTheOptions) {
  placeServerProgram();
  writeFile(folder.path() / "ostrel.ini", "Port=4711\r\n");
  servlogExecute("INSERT INTO LOG (SESSIONID, USERID) VALUES ('old', 'someone')");
  TForm1& w = makeWindow(false);
  w.PageControl1->setCurrentIndex(2);
  w.show();
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);
  EXPECT_GT(w.DBGrid1->columnCount(), 0) << "the Active Sessions view was loaded";
  // One row matches the single LOG row inserted above; the Active Sessions grid has no rows but
  // gets its columns.
  EXPECT_EQ(w.DBGrid2->rowCount(), 1) << "the Session Log view was loaded";
  EXPECT_TRUE(w.Timer2->isActive());
  EXPECT_TRUE(w.Timer1->isActive());
  EXPECT_EQ(str(w.PortEd->text()), "4711");
  // With the server program in place, all four tabs stay visible, unlike the test below.
  for (int tab = 0; tab < 4; ++tab) EXPECT_TRUE(w.PageControl1->isTabVisible(tab));
  EXPECT_FALSE(w.BitBtn2->isHidden());
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(systemd.calls(), "") << "the first poll comes 3 seconds later";
}

// No placeServerProgram here, so the window is built without the server's program.
TEST_F(WindowTest, WithoutTheServerProgramOnlyTheModulesRemain) {
  TForm1& w = makeWindow();
  for (int tab = 0; tab < 3; ++tab) EXPECT_FALSE(w.PageControl1->isTabVisible(tab)) << tab;
  EXPECT_TRUE(w.PageControl1->isTabVisible(3));
  // Tabs 0 to 2 are hidden, and the current tab moves to the only visible one, Web Modules at
  // index 3.
  EXPECT_EQ(w.PageControl1->currentIndex(), 3);
  // The vector is spelled out because a braced list mixing CaptionButton* and QLabel* cannot
  // deduce one element type; each pointer converts to QWidget*.
  for (QWidget* hidden : std::vector<QWidget*>{w.BitBtn2, w.BitBtn3, w.BitBtn4, w.Image1, w.Image2}) {
    EXPECT_TRUE(hidden->isHidden());
  }
  for (QWidget* shown : std::vector<QWidget*>{w.BitBtn1, w.BitBtn15, w.Image3, w.Image5}) {
    EXPECT_FALSE(shown->isHidden());
  }

  // The server is not polled; the modules are.
  systemd.install("LibServer", "active");
  // Seeding the panel with known text shows whether the poll writes to StatusBar1 at all.
  w.StatusBar1->setPanelText("as it was");
  // The handler is called directly instead of waiting 3 seconds for Timer2.
  w.Timer2Timer();
  EXPECT_EQ(w.serviceStat(), 0);
  EXPECT_EQ(str(w.StatusBar1->panelText()), "as it was");
  EXPECT_EQ(systemd.calls().find("LibServer"), std::string::npos) << systemd.calls();
  // Neither module is installed in the fake systemd, so both module bars report "not Installed".
  EXPECT_EQ(str(w.StatusBar2->panelText()), "Corvale Server Service not Installed.");
  EXPECT_EQ(str(w.StatusBar3->panelText()), "Pellion Search Server Service not Installed.");
  EXPECT_TRUE(boxes.shown().empty());
}

// One picture per tab, with sessions, history, options and polled states
// in place, kept beside the build for a look.
TEST_F(WindowTest, PictureOfEachTab) {
  placeServerProgram();
  // IPAddrMode=1 picks the second radio choice, and the two addresses below fill the memo in the
  // Options picture.
  writeFile(folder.path() / "ostrel.ini", "Port=930\r\nSessionTimeout=60\r\nIPAddrMode=1\r\n");
  writeFile(folder.path() / "ostrelip.txt", "127.0.0.1\r\n192.168.1.20\r\n");
  writeFile(folder.path() / "corvale.ini", "Port=8080\r\niPort=8081\r\n");
  // Both tables gain an ACCOUNTID column, which the inserts below leave empty.
  servlogExecute("ALTER TABLE SESSIONS ADD ACCOUNTID VARCHAR(100)");
  servlogExecute("ALTER TABLE LOG ADD ACCOUNTID VARCHAR(100)");
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    servlogExecute("INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME) VALUES ('s" + n +
                   "', '192.168.1." + n + "', 'librarian" + n + "', 'Admin Program', '5/14/2024', '09:3" + n + "')");
    servlogExecute("INSERT INTO LOG (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ENDDATE, ENDTIME, NOTE) "
                   "VALUES ('o" + n + "', '10.0.0." + n + "', 'clerk" + n + "', 'IO Utility', '5/13/2024', '08:0" + n +
                   "', '5/13/2024', '17:0" + n + "', '" + (i == 2 ? "cancelled" : "") + "')");
  }
  // The server and the Corvale module are active, and Pellion is left uninstalled; one direct poll
  // puts these states in the status bars before the pictures are taken.
  systemd.install("LibServer", "active");
  systemd.install("Corvalesvc", "active");
  TForm1& w = makeWindow();
  w.Timer2Timer();

  // The folder comes from a path the build defines; create_directories does nothing when the
  // folder already exists.
  const fs::path folderOut = fs::path(OSTREL_TEST_ARTIFACT_DIR) / "monitor";
  fs::create_directories(folderOut);
  const char* names[] = {"active-sessions", "session-log", "options", "web-modules"};
  for (int tab = 0; tab < 4; ++tab) {
    w.PageControl1->setCurrentIndex(tab);
    // grab renders the whole window even though it was never shown, so the picture's size equals
    // the window's.
    const QPixmap picture = w.grab();
    EXPECT_EQ(picture.size(), w.size());
    const fs::path file = folderOut / ("tab-" + std::to_string(tab) + "-" + names[tab] + ".png");
    // A file is named from its index and name, for example "tab-2-options.png"; save returns false
    // when the file cannot be written.
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
  }
  EXPECT_TRUE(boxes.shown().empty());
}

}  // namespace
}  // namespace ostrel::monitor
