#include "hosts/desktop/Unit1.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QShowEvent>
#include <QStringList>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <optional>

#include "platform/fs/FileNames.h"
#include "platform/ui/MessageBoxes.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/ProgramFolder.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::desktop {

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle(kWindowCaption);
  resize(883, 370);

  Label2 = new QLabel("Port :", this);
  Edit1 = new QLineEdit(this);
  Edit1->setReadOnly(true);
  Edit1->setFixedWidth(121);
  Label1 = new QLabel("Sessions:", this);
  DBGrid1 = new QTableWidget(this);
  DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  DBGrid1->verticalHeader()->setVisible(false);
  DBGrid1->setMinimumSize(300, 120);
  DBGrid1->resize(859, 257);

  auto* layout = new QGridLayout(this);
  layout->addWidget(Label2, 0, 0);
  layout->addWidget(Edit1, 0, 1);
  layout->setColumnStretch(2, 1);
  layout->addWidget(Label1, 1, 0, 1, 3);
  layout->addWidget(DBGrid1, 2, 0, 1, 3);
  layout->setRowStretch(2, 1);

  SQLConnectionLog.setParams(methods::designTimeParams());
  SQLConnectionLog.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLogBeforeConnect(c); });

  Timer1 = new QTimer(this);
  Timer1->setInterval(kRefreshIntervalMs);
  QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
}

TForm1::~TForm1() = default;

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
  Edit1->setText(server_ != nullptr ? QString::number(server_->port()) : QString());
}

void TForm1::SQLConnectionLogBeforeConnect(db::SqlConnection& connection) {
  // The session log's own connection file, the one the container's
  // session log connection reads too.
  methods::MainAccount()->readFolders([&](const methods::Folders& folders) {
    const std::string log = fs::changeFileExt(folders.LogIniName, ".fdb");
    methods::loadConnectionFile(connection, log, methods::ProgramDataDbDir(folders.AppDir) + folders.LogIniName,
                                methods::ProgramDatabase(folders.AppDir, log));
  });
}

void TForm1::Timer1Timer() {
  Timer1->stop();
  try {
    refresh();
    failing_ = false;
  } catch (const std::exception& e) {
    reportRefreshFailure(e.what());
  }
  Timer1->start();
}

void TForm1::refresh() {
  // Held for the whole refresh, released on every path; a counter, so a
  // backup runner's own hold is not cut short.
  std::optional<container::HousekeepingTimer::BusyGuard> busy;
  if (server_ != nullptr) busy.emplace(server_->Timer1);

  ClientDataSetLog.close();
  try {
    SQLConnectionLog.open();
    SQLDataSetLog.close();
    SQLDataSetLog.setCommandText("SELECT * FROM SESSIONS");
    SQLDataSetLog.open();
    ClientDataSetLog.open();
  } catch (...) {
    SQLConnectionLog.close();
    throw;
  }
  SQLConnectionLog.close();
  fillGrid();
}

void TForm1::fillGrid() {
  const int scrolled = DBGrid1->verticalScrollBar()->value();
  QStringList titles;
  for (const data::FieldDef& def : ClientDataSetLog.fieldDefs()) titles << QString::fromStdString(def.name);
  DBGrid1->setColumnCount(static_cast<int>(titles.size()));
  DBGrid1->setHorizontalHeaderLabels(titles);
  DBGrid1->setRowCount(ClientDataSetLog.recordCount());
  int row = 0;
  for (ClientDataSetLog.first(); !ClientDataSetLog.eof(); ClientDataSetLog.next(), ++row) {
    for (int column = 0; column < ClientDataSetLog.fieldCount(); ++column) {
      auto* item = new QTableWidgetItem(QString::fromStdString(ClientDataSetLog.field(column).asText()));
      DBGrid1->setItem(row, column, item);
    }
  }
  DBGrid1->verticalScrollBar()->setValue(scrolled);
}

void TForm1::reportRefreshFailure(const std::string& message) {
  ++failedRefreshes_;
  if (failing_) return;  // shown already; the next success ends the streak
  failing_ = true;
  std::fprintf(stderr, "ostrelapp: refreshing the sessions failed: %s\n", message.c_str());
  ui::messageBoxes().error(kWindowCaption, message);
}

}  // namespace ostrel::desktop
