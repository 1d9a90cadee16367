// The service panels over the scripted systemctl: the status text and
// control states for every polled state of each service, the install,
// start, stop and uninstall clicks, the fallback to the install script
// when a start is refused, and the browser buttons.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <string>
#include <vector>

#include "monitor/CaptionButton.h"
#include "monitor/PanelStatusBar.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::MonitorTest;
using test::waitUntil;
using Kind = ui::RecordingMessageBoxes::Kind;

// Substring test for the recorded call logs, which accumulate one newline-terminated command after
// another, so a single command is checked with contains rather than equality.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One service with its controls in the window.
struct Member {
  const char* service;
  const char* textPrefix;
  CaptionButton* installOrStart;
  CaptionButton* stop;
  CaptionButton* uninstall;
  CaptionButton* displayLocally;  // null for the server
  // The checks below compare this status bar's panel text against textPrefix followed by the state
  // word, for example "Corvale Server Service Stopped.".
  PanelStatusBar* statusBar;
  QLabel* redLamp;
  QLabel* greenLamp;
  // Pointer to the window's getter for this service's polled state code, called as (w.*m.state)().
  std::int32_t (TForm1::*state)() const;
};

// Builds the list from the window's widgets on each call, in the order server, Corvale, Pellion.
// Only the server row carries nullptr for displayLocally, so that check is skipped for it.
std::vector<Member> members(TForm1& w) {
  return {
      {"LibServer", "Vantry Server Service ", w.BitBtn2, w.BitBtn3, w.BitBtn4, nullptr, w.StatusBar1, w.Image1,
       w.Image2, &TForm1::serviceStat},
      {"Corvalesvc", "Corvale Server Service ", w.BitBtn7, w.BitBtn8, w.BitBtn9, w.BitBtn13, w.StatusBar2, w.Image3,
       w.Image4, &TForm1::serviceStatCorvale},
      {"Pellionsvc", "Pellion Search Server Service ", w.BitBtn10, w.BitBtn11, w.BitBtn12, w.BitBtn14, w.StatusBar3,
       w.Image5, w.Image6, &TForm1::serviceStatPellion},
  };
}

class ServicePanelsTest : public MonitorTest {
 protected:
  // Every test in this fixture runs placeServerProgram before it makes any window.
  ServicePanelsTest() { placeServerProgram(); }
  std::string statusText(const PanelStatusBar* bar) const { return bar->panelText().toStdString(); }
  // Joins appDir() and the name by plain concatenation, with no separator added, exactly as the
  // pkexec expectation spells the script path.
  std::string script(const char* name) const { return appDir() + name; }
};

// Each case sets all three units to one systemd state, runs one poll, and checks the result.
// Absent gives 0, inactive and failed give 1, active with Running gives 4, activating gives 2,
// deactivating gives 3, and active with Paused gives 7. Only 0, 1 and 4 have their own wording.
// The other states read "not Installed.", show neither lamp, and enable only uninstall.
TEST_F(ServicePanelsTest, EachPolledStateSetsTheTextAndControls) {
  struct Case {
    const char* activeState;  // nullptr: not installed
    const char* statusText;
    std::int32_t state;
    const char* text;
    // These fields are ordered install/start, uninstall, stop, which differs from Member's order
    // of stop before uninstall.
    bool installOrStart, uninstall, stop, red, green;
  };
  // As a worked row, "activating" expects state 2 with install/start disabled, uninstall enabled,
  // stop disabled and both lamps hidden.
  const std::vector<Case> cases = {
      {nullptr, "", 0, "not Installed.", true, false, false, true, false},
      {"inactive", "", 1, "Stopped.", true, true, false, true, false},
      {"failed", "", 1, "Stopped.", true, true, false, true, false},
      {"active", "Running", 4, "Running.", false, true, true, false, true},
      {"activating", "", 2, "not Installed.", false, true, false, false, false},
      {"deactivating", "", 3, "not Installed.", false, true, false, false, false},
      {"active", "Paused", 7, "not Installed.", false, true, false, false, false},
  };
  TForm1& w = makeWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activeState ? std::string(c.activeState) + " " + c.statusText : "not installed");
    for (const Member& m : members(w)) {
      // Removing first keeps a unit left over from the previous case out of this one. The
      // not-installed case relies on the unit being absent.
      systemd.remove(m.service);
      if (c.activeState != nullptr) {
        systemd.install(m.service);
        systemd.setActive(m.service, c.activeState, c.statusText);
      }
    }
    // One poll updates all three panels together.
    w.Timer2Timer();
    for (const Member& m : members(w)) {
      SCOPED_TRACE(m.service);
      EXPECT_EQ((w.*m.state)(), c.state);
      EXPECT_EQ(statusText(m.statusBar), std::string(m.textPrefix) + c.text);
      EXPECT_EQ(m.installOrStart->isEnabled(), c.installOrStart);
      EXPECT_EQ(m.uninstall->isEnabled(), c.uninstall);
      EXPECT_EQ(m.stop->isEnabled(), c.stop);
      if (m.displayLocally != nullptr) {
        // The browser button is enabled only in state 4, Running.
        EXPECT_EQ(m.displayLocally->isEnabled(), c.state == 4);
      }
      // Lamps are checked by visibility: the red lamp shows for states 0 and 1, and the green lamp
      // only for 4.
      EXPECT_EQ(!m.redLamp->isHidden(), c.red);
      EXPECT_EQ(!m.greenLamp->isHidden(), c.green);
    }
    EXPECT_TRUE(w.Timer2->isActive());
    // After every poll the timer stays active at 3000 ms.
    EXPECT_EQ(w.Timer2->interval(), 3000);
  }
  EXPECT_TRUE(boxes.shown().empty()) << "an unknown unit is no error";
}

// With systemctl down, one poll still queries three services, yet exactly one error box appears.
// Every panel then falls back to the not-installed controls.
TEST_F(ServicePanelsTest, AServiceManagerThatDoesNotAnswerIsReportedForTheServerOnly) {
  TForm1& w = makeWindow();
  systemd.setDown(true);
  w.Timer2Timer();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].kind, Kind::Error);
  EXPECT_EQ(boxes.shown()[0].text, "Could not connect to Services Console.");
  for (const Member& m : members(w)) {
    EXPECT_EQ(statusText(m.statusBar), std::string(m.textPrefix) + "not Installed.");
    EXPECT_TRUE(m.installOrStart->isEnabled());
    EXPECT_FALSE(m.uninstall->isEnabled());
  }
  EXPECT_TRUE(w.Timer2->isActive()) << "the polling goes on";
  w.Timer2Timer();
  EXPECT_EQ(boxes.shown().size(), 2u) << "one box per poll";

  // Once the manager answers again, a poll adds no box.
  systemd.setDown(false);
  w.Timer2Timer();
  EXPECT_EQ(boxes.shown().size(), 2u);
}

TEST_F(ServicePanelsTest, ServerInstallStartStopAndUninstall) {
  // Installed and running, but not polled yet: the state is still 0, so
  // the install script runs.
  systemd.install("LibServer", "active");
  TForm1& w = makeWindow();
  // Stopping the timer lets the test drive the polls itself and see that the click switches
  // polling back on.
  w.Timer2->stop();
  // With the state still 0 the click takes the install path. It disables the button, and because
  // the script runs asynchronously, the test waits for "enable --now" to show up.
  w.BitBtn2Click();
  EXPECT_FALSE(w.BitBtn2->isEnabled());
  EXPECT_TRUE(w.Timer2->isActive());
  ASSERT_TRUE(waitUntil([&] { return contains(systemd.calls(), "enable --now LibServer\n"); })) << systemd.calls();

  // This poll sees the unit active, so the state becomes 4, stop is enabled and the green lamp
  // shows.
  w.Timer2Timer();
  EXPECT_EQ(w.serviceStat(), 4);
  EXPECT_TRUE(w.BitBtn3->isEnabled());
  EXPECT_FALSE(w.Image2->isHidden());

  // Running: the click only switches the polling on.
  w.Timer2->stop();
  // Clearing the calls lets the empty-log check see only this click's calls.
  systemd.clearCalls();
  w.BitBtn2Click();
  EXPECT_TRUE(w.Timer2->isActive());
  EXPECT_EQ(systemd.calls(), "");

  // The server's stop takes effect before the click returns and also restarts polling.
  w.BitBtn3Click();
  EXPECT_EQ(systemd.activeState("LibServer"), "inactive");
  EXPECT_TRUE(w.Timer2->isActive());
  w.Timer2Timer();
  EXPECT_EQ(w.serviceStat(), 1);
  EXPECT_EQ(statusText(w.StatusBar1), "Vantry Server Service Stopped.");

  // Stopped: started through the service manager, no script.
  systemd.clearCalls();
  // In state 1 the start goes through "start --no-block" with no enable. The button is disabled
  // until the next poll.
  w.BitBtn2Click();
  EXPECT_EQ(systemd.activeState("LibServer"), "active");
  EXPECT_TRUE(contains(systemd.calls(), "start --no-block LibServer.service\n")) << systemd.calls();
  EXPECT_FALSE(contains(systemd.calls(), "enable")) << systemd.calls();
  EXPECT_FALSE(w.BitBtn2->isEnabled());

  // Polling first sets the state to 4 before the uninstall click.
  w.Timer2Timer();
  // Uninstalling replaces the status text, disables stop and uninstall, and polls at 5000 ms. The
  // unit goes away asynchronously, hence the wait.
  w.BitBtn4Click();
  EXPECT_EQ(statusText(w.StatusBar1), "Uninstalling Service.");
  EXPECT_FALSE(w.BitBtn4->isEnabled());
  EXPECT_FALSE(w.BitBtn3->isEnabled());
  EXPECT_TRUE(w.Timer2->isActive());
  EXPECT_EQ(w.Timer2->interval(), 5000);
  ASSERT_TRUE(waitUntil([&] { return !systemd.loaded("LibServer"); }));
  EXPECT_FALSE(fs::exists(systemd.unitFile("LibServer")));
  EXPECT_EQ(systemd.activeState("LibServer"), "inactive");

  // The next poll finds no unit, returns the state to 0, and restores the 3000 ms interval.
  w.Timer2Timer();
  EXPECT_EQ(w.serviceStat(), 0);
  EXPECT_EQ(statusText(w.StatusBar1), "Vantry Server Service not Installed.");
  EXPECT_TRUE(w.BitBtn2->isEnabled());
  EXPECT_EQ(w.Timer2->interval(), 3000);
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(ServicePanelsTest, ModuleInstallStopAndUninstall) {
  TForm1& w = makeWindow();
  // Polling once fixes the Pellion state at 0, so BitBtn10 takes the install path.
  w.Timer2Timer();
  w.BitBtn10Click();
  // Enabling the unit and reaching active are awaited separately, since both follow the click
  // asynchronously.
  ASSERT_TRUE(waitUntil([&] { return systemd.enabled("Pellionsvc"); }));
  EXPECT_TRUE(fs::exists(systemd.unitFile("Pellionsvc")));
  ASSERT_TRUE(waitUntil([&] { return systemd.activeState("Pellionsvc") == "active"; }));
  w.Timer2Timer();
  EXPECT_EQ(w.serviceStatPellion(), 4);
  EXPECT_TRUE(w.BitBtn14->isEnabled());
  EXPECT_EQ(w.serviceStatCorvale(), 0) << "the other module is untouched";

  // A module's stop leaves the polling as it is.
  w.Timer2->stop();
  // Unlike the server's stop, this one does not restart the stopped timer.
  w.BitBtn11Click();
  EXPECT_EQ(systemd.activeState("Pellionsvc"), "inactive");
  EXPECT_FALSE(w.Timer2->isActive());

  // The module uninstall shows the same text, control states and 5000 ms interval as the server's.
  w.BitBtn12Click();
  EXPECT_EQ(statusText(w.StatusBar3), "Uninstalling Service.");
  EXPECT_FALSE(w.BitBtn12->isEnabled());
  EXPECT_FALSE(w.BitBtn11->isEnabled());
  EXPECT_EQ(w.Timer2->interval(), 5000);
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(systemd.unitFile("Pellionsvc")); }));
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(ServicePanelsTest, AStartRefusedWithoutRootRunsTheInstallScriptThroughPkexec) {
  // The ScopedServiceControl given {nullptr, false} stays in effect for the whole test.
  monitor::ScopedServiceControl user({nullptr, false});
  systemd.install("Corvalesvc", "inactive");
  TForm1& w = makeWindow();
  w.Timer2Timer();
  // Asserting state 1 makes sure the click takes the start branch rather than the install branch.
  ASSERT_EQ(w.serviceStatCorvale(), 1);
  w.BitBtn7Click();
  ASSERT_TRUE(waitUntil([&] { return systemd.activeState("Corvalesvc") == "active"; }));
  // The install script runs once, through pkexec, as "/bin/sh" plus the script path. No "start
  // --no-block" reaches systemctl.
  EXPECT_EQ(systemd.pkexecCalls(), "/bin/sh " + script("_inst_corvale.sh") + "\n");
  EXPECT_FALSE(contains(systemd.calls(), "start --no-block")) << systemd.calls();
}

TEST_F(ServicePanelsTest, StartPagesAndHelpOpenInTheBrowser) {
  TForm1& w = makeWindow();
  // BitBtn13 takes its port from Edit2. BitBtn14 takes it from Edit1, and an empty Edit1 still
  // yields a URL with nothing between the colon and the slash.
  w.Edit2->setText("8080");
  w.BitBtn13Click();
  ASSERT_TRUE(waitUntil([&] { return systemd.browserCalls() == "http://localhost:8080/$/start\n"; }))
      << systemd.browserCalls();
  w.Edit1->clear();
  w.BitBtn14Click();
  ASSERT_TRUE(waitUntil([&] { return contains(systemd.browserCalls(), "http://localhost:/$/start\n"); }))
      << systemd.browserCalls();
  // The signal is triggered with click() rather than by calling the slot, so the button's
  // connection to kHelpAddress is exercised too.
  w.BitBtn15->click();
  ASSERT_TRUE(waitUntil([&] { return contains(systemd.browserCalls(), std::string(kHelpAddress) + "\n"); }))
      << systemd.browserCalls();
}

}  // namespace
}  // namespace ostrel::monitor
