// The monitor beside a running server on one program folder: both use the
// session log at once (SuperClassic), a session a real client holds open
// shows in the Active Sessions view, and "Disconnect Selected Session" has
// the server close it at its next housekeeping tick.

#include <gtest/gtest.h>

#include <QTableWidget>
#include <QTableWidgetItem>

#include <memory>
#include <string>

#include "monitor/MonitorFolders.h"
#include "monitor/srv_unit1.h"
#include "platform/ui/MessageBoxes.h"
#include "tests/server/container/ContainerFixture.h"

namespace ostrel::monitor {
namespace {

using Kind = ui::RecordingMessageBoxes::Kind;

std::string cell(const QTableWidget& grid, int row, const std::string& column) {
  for (int c = 0; c < grid.columnCount(); ++c) {
    if (grid.horizontalHeaderItem(c)->text().toStdString() == column) {
      const QTableWidgetItem* item = grid.item(row, c);
      return item != nullptr ? item->text().toStdString() : "<no item>";
    }
  }
  return "<no column " + column + ">";
}

class MonitorWithServerTest : public test::ContainerFixture {
 protected:
  void TearDown() override {
    form.reset();
    setAppDir("");
    test::ContainerFixture::TearDown();
  }
  ui::RecordingMessageBoxes boxes;
  ui::ScopedMessageBoxes useBoxes{boxes};
  std::unique_ptr<TForm1> form;
};

TEST_F(MonitorWithServerTest, ADisconnectedSessionIsClosedAtTheServersNextTick) {
  start();
  ASSERT_EQ(server->startupError(), "");
  auto client = connect("L" + admin(), adminPass());
  auto other = connect("I" + folder.logins().ioId, folder.logins().ioPass);

  setAppDir(folder.dir());
  form = std::make_unique<TForm1>();
  form->Timer1Timer();
  ASSERT_EQ(form->DBGrid1->rowCount(), 2);
  // Newest first: the admin program's session is the second row.
  ASSERT_EQ(cell(*form->DBGrid1, 1, "SESSIONID"), client->sessionName());
  EXPECT_EQ(cell(*form->DBGrid1, 1, "PROGRAM"), "Admin Program");

  form->DBGrid1->setCurrentCell(1, 0);
  form->Button1Click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "Session scheduled for disconnecting.");

  server->Timer1Timer();
  ASSERT_TRUE(test::eventually([&] { return server->sessions().count() == 1; }));
  EXPECT_ANY_THROW(client->call("EchoString", {rpc::Arg::text("x")}));
  EXPECT_EQ(other->call("EchoString", {rpc::Arg::text("x")}).result.asText(), "x");

  form->Timer1Timer();
  ASSERT_EQ(form->DBGrid1->rowCount(), 1);
  EXPECT_EQ(cell(*form->DBGrid1, 0, "SESSIONID"), other->sessionName());
  ASSERT_GE(form->DBGrid2->rowCount(), 1);
  EXPECT_EQ(cell(*form->DBGrid2, 0, "SESSIONID"), client->sessionName());
  EXPECT_EQ(cell(*form->DBGrid2, 0, "NOTE"), "cancelled");
  EXPECT_EQ(boxes.shown().size(), 1u);
}

}  // namespace
}  // namespace ostrel::monitor
