// The desktop window over a real server container: the port it shows, the
// sessions of real client connections, the busy mark around each refresh,
// and what the user sees when the start-up or a refresh fails.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosts/desktop/DesktopStartup.h"
#include "hosts/desktop/Unit1.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/rpc/Client.h"
#include "platform/ui/MessageBoxes.h"
#include "tests/support/ChildProcess.h"
#include "server/core/DataFolders.h"
#include "server/core/Secrets.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::desktop {
namespace {

using ui::RecordingMessageBoxes;

std::vector<std::string> headers(const QTableWidget& grid) {
  std::vector<std::string> names;
  for (int c = 0; c < grid.columnCount(); ++c) names.push_back(grid.horizontalHeaderItem(c)->text().toStdString());
  return names;
}

std::string cell(const QTableWidget& grid, int row, const std::string& column) {
  for (int c = 0; c < grid.columnCount(); ++c) {
    if (grid.horizontalHeaderItem(c)->text().toStdString() == column) {
      const QTableWidgetItem* item = grid.item(row, c);
      return item ? item->text().toStdString() : std::string("<no item>");
    }
  }
  return "<no column " + column + ">";
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    methods::resetServerGlobals();
    setUpProgramFolder(folder_.dir());
  }
  void TearDown() override {
    form_.reset();
    server_.reset();
  }

  // Creates the container with the options `port`, then the window on it,
  // shown as the program shows it.
  void start(const std::string& port) {
    test::writeServerOptions(folder_.path(), port);
    container::ContainerSettings settings;
    settings.housekeepingPeriod = std::chrono::hours(1);  // no tick in the way
    server_ = createServer(settings);
    ASSERT_NE(server_, nullptr);
    form_ = std::make_unique<TForm1>();
    form_->Timer1->stop();  // the test runs each refresh itself
    form_->setContainer(server_.get());
    form_->show();
  }

  std::unique_ptr<rpc::Client> connect(char programCode) {
    rpc::ClientOptions options;
    options.port = port_;
    options.user = std::string(1, programCode) + folder_.logins().adminId;
    options.password = folder_.logins().adminPass;
    options.filterSettings.pc1Key = methods::TransportKey();
    auto client = std::make_unique<rpc::Client>();
    client->connect(options);
    EXPECT_EQ(client->call("EchoString", {rpc::Arg::text("x")}).result.asText(), "x");
    return client;
  }

  // The columns of SESSIONS as the database orders them.
  std::vector<std::string> sessionColumns() {
    db::SqlConnection connection("servlog.fdb");
    connection.setParams({{"Database", folder_.servlogDb().string()},
                          {"User_Name", "SYSDBA"},
                          {"Password", methods::DatabasePassword()}});
    db::SqlDataSet dataSet(&connection);
    dataSet.setCommandText("SELECT * FROM SESSIONS");
    dataSet.open();
    std::vector<std::string> names;
    for (const auto& field : dataSet.fields()) names.push_back(field.name);
    return names;
  }

  // The session log is shut down (every attachment ended, none allowed):
  // every refresh that reads it fails until it is brought online again.
  void breakSessionLogFile() { gfix({"-shut", "full", "-force", "0"}); }
  void repairSessionLogFile() { gfix({"-online"}); }
  void gfix(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"gfix"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(folder_.servlogDb().string());
    const test::ChildResult result = test::runChild(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  test::ProgramFolder folder_;
  std::uint16_t port_ = test::freePort();
  RecordingMessageBoxes boxes_;
  ui::ScopedMessageBoxes useBoxes_{boxes_};
  std::unique_ptr<container::TLibServer> server_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(DesktopWindowTest, ShowsThePortAndTheOpenSessions) {
  start(std::to_string(port_));
  ASSERT_EQ(server_->startupError(), "");
  EXPECT_EQ(form_->windowTitle().toStdString(), "Vantry Server");
  EXPECT_EQ(form_->Edit1->text().toStdString(), std::to_string(port_));
  EXPECT_TRUE(form_->Edit1->isReadOnly());

  // No client: the column titles of SESSIONS and no row.
  form_->Timer1Timer();
  EXPECT_EQ(headers(*form_->DBGrid1), sessionColumns());
  EXPECT_EQ(form_->DBGrid1->rowCount(), 0);

  auto admin = connect('L');
  auto qzr = connect('M');  // never recorded, never shown
  form_->Timer1Timer();
  ASSERT_EQ(form_->DBGrid1->rowCount(), 1);
  EXPECT_EQ(cell(*form_->DBGrid1, 0, "SESSIONID"), admin->sessionName());
  EXPECT_EQ(cell(*form_->DBGrid1, 0, "USERID"), folder_.logins().adminId);
  EXPECT_EQ(cell(*form_->DBGrid1, 0, "PROGRAM"), "Admin Program");
  EXPECT_EQ(form_->DBGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);

  // The session ends: a later refresh no longer shows it.
  admin->close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    form_->Timer1Timer();
    if (form_->DBGrid1->rowCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(form_->DBGrid1->rowCount(), 0);

  EXPECT_EQ(form_->failedRefreshes(), 0);
  EXPECT_TRUE(boxes_.shown().empty());
  EXPECT_EQ(server_->Timer1.tag(), 0);
  EXPECT_TRUE(form_->Timer1->isActive()) << "the refresh switches its timer on again";
}

TEST_F(DesktopWindowTest, RefreshHoldsTheBusyMarkWithoutCuttingAnotherHold) {
  start(std::to_string(port_));
  std::vector<std::intptr_t> markDuringConnect;
  form_->SQLConnectionLog.setBeforeConnect([&](db::SqlConnection& c) {
    markDuringConnect.push_back(server_->Timer1.tag());
    form_->SQLConnectionLogBeforeConnect(c);
  });

  form_->Timer1Timer();
  // A backup runner holds the mark meanwhile; the refresh leaves its hold.
  server_->Timer1.acquireBusy();
  form_->Timer1Timer();
  EXPECT_EQ(server_->Timer1.tag(), 1);
  server_->Timer1.releaseBusy();

  EXPECT_EQ(markDuringConnect, (std::vector<std::intptr_t>{1, 2}));
  EXPECT_EQ(server_->Timer1.tag(), 0);
  EXPECT_EQ(form_->failedRefreshes(), 0);
}

TEST_F(DesktopWindowTest, FailedRefreshIsShownOnceReleasesTheMarkAndRefreshesGoOn) {
  start(std::to_string(port_));
  breakSessionLogFile();

  for (int i = 0; i < 3; ++i) form_->Timer1Timer();
  EXPECT_EQ(form_->failedRefreshes(), 3);
  ASSERT_EQ(boxes_.shown().size(), 1u) << "one box for a run of failures";
  EXPECT_EQ(boxes_.shown()[0].kind, RecordingMessageBoxes::Kind::Error);
  EXPECT_EQ(boxes_.shown()[0].title, "Vantry Server");
  EXPECT_FALSE(boxes_.shown()[0].text.empty());
  EXPECT_EQ(server_->Timer1.tag(), 0) << "a failed refresh must not keep housekeeping off";
  EXPECT_TRUE(form_->Timer1->isActive()) << "later refreshes must still run";
  EXPECT_FALSE(form_->SQLConnectionLog.connected());

  // Repaired: the next refresh works again and shows the session.
  repairSessionLogFile();
  auto admin = connect('L');
  form_->Timer1Timer();
  EXPECT_EQ(form_->failedRefreshes(), 3);
  EXPECT_EQ(form_->DBGrid1->rowCount(), 1);

  // A new failure after a success is shown again.
  breakSessionLogFile();
  form_->Timer1Timer();
  EXPECT_EQ(boxes_.shown().size(), 2u);
  EXPECT_EQ(server_->Timer1.tag(), 0);
}

TEST_F(DesktopWindowTest, StartupFailureIsShownAndTheWindowShowsTheDefaultPort) {
  start("abc");
  EXPECT_NE(server_->startupError(), "");
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].kind, RecordingMessageBoxes::Kind::Error);
  EXPECT_EQ(boxes_.shown()[0].text, server_->startupError());
  EXPECT_EQ(form_->Edit1->text().toStdString(), "930");
  EXPECT_FALSE(server_->isListening());
}

}  // namespace
}  // namespace ostrel::desktop
