/*
 * Builds the monitor window and wires its parts together. The constructor lays out four tabs and a
 * right-hand panel, then binds the three service panels to the buttons, lamps, edits and status
 * bars just made. It connects every click through one error-catching wrapper, and hooks the
 * session log connection and the two timers. The views timer runs from creation, while the polling
 * timer waits for the first show. FormCreate settles the folders before the window appears, and
 * each program-made show calls FormShow, which loads views and options and may hide the server's
 * controls.
 */
#include "monitor/srv_unit1.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include "monitor/CaptionButton.h"
#include "monitor/Lamps.h"
#include "monitor/PanelStatusBar.h"
#include "monitor/RadioGroup.h"
#include "platform/ui/MessageBoxes.h"
#include "server/core/ConnectionLoading.h"

namespace ostrel::monitor {

namespace {

// Initial client size; the window is resized to it before being centred on its screen.
constexpr int kClientWidth = 992;
constexpr int kClientHeight = 443;
constexpr int kRightPanelWidth = 137;
constexpr int kFontPixels = 13;
// Program name looked up in AppDir by FormShow; when absent, only the module side of the window
// stays usable.
constexpr const char* kServerProgram = "ostrel";

// The pattern also matches the empty string, so a blank field passes, and it sets no upper bound
// ("99999" is accepted). The validator is parented to the edit and goes with it.
QLineEdit* digitsOnlyEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  edit->setFixedWidth(80);
  return edit;
}

QLabel* colouredLabel(const QString& text, const char* colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QString("color: %1;").arg(colour));
  label->setWordWrap(true);
  return label;
}

// A lamp: its picture and hint, shown or hidden by the polling.
QLabel* lampLabel(const QPixmap& picture, const char* hint, QWidget* holder) {
  // Both lamps of a pair sit at (0,0) of the same fixed-size holder and overlap exactly, so hiding
  // one and showing the other swaps the picture in place.
  auto* label = new QLabel(holder);
  label->setPixmap(picture);
  label->setFixedSize(kLampWidth, kLampHeight);
  label->setToolTip(hint);
  label->move(0, 0);
  return label;
}

// Read-only, whole-row grids. Rows are the font height plus 6 pixels, so a 16-pixel font height
// gives 22-pixel rows.
QTableWidget* sessionGrid(QWidget* parent, QAbstractItemView::SelectionMode mode) {
  auto* grid = new QTableWidget(parent);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(mode);
  grid->verticalHeader()->setVisible(false);
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
  return grid;
}

// Runs a click handler; an error that escapes it is shown, as the program
// shows every error no handler expects.
void connectClick(QPushButton* button, TForm1* form, std::function<void()> handler) {
  // The handler is moved into the lambda, and the form is the connection's context, so the slot is
  // dropped when the form is destroyed. Only std::exception and its subclasses are caught here.
  QObject::connect(button, &QPushButton::clicked, form, [handler = std::move(handler)] {
    try {
      handler();
    } catch (const std::exception& e) {
      ui::messageBoxes().error(kWindowCaption, e.what());
    }
  });
}

}  // namespace

// The order matters: buildWindow must create the buttons, lamps and status bars before the
// ServicePanel structs copy their pointers. connectHandlers needs those panels and widgets in
// place too.
TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setObjectName("Form1");
  setWindowTitle(kWindowCaption);
  QFont font("Tahoma");
  font.setPixelSize(kFontPixels);
  setFont(font);
  buildWindow();
  resize(kClientWidth, kClientHeight);
  // screen() may be null, so centring is skipped then. rect() already has the 992x443 size, so the
  // window's centre (496,221) is placed on the centre of the available area.
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());

  SQLConnectionLog.setParams(methods::designTimeParams());
  // The hook runs before each connect, so the connection file is read on every connect, not only
  // once.
  SQLConnectionLog.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLogBeforeConnect(c); });

  Timer1 = new QTimer(this);
  Timer1->setInterval(kViewsIntervalMs);
  // Started only after the panels and FormCreate, at the end of the constructor; Timer2 is started
  // only in FormShow.
  QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer2 = new QTimer(this);
  Timer2->setInterval(kPollIntervalMs);
  QObject::connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });

  // Fields follow the ServicePanel order. The server's panel has no display-locally button and no
  // port edit (both null), and it is the only one with isServer true. It reports in the window's
  // main status bar StatusBar1.
  server_ = {&kServerService, &ServiceStat, BitBtn2, BitBtn3, BitBtn4, nullptr, nullptr, StatusBar1, Image1, Image2,
             "Vantry Server Service Stopped.", "Vantry Server Service Running.",
             "Vantry Server Service not Installed.", true};
  corvale_ = {&kCorvaleService, &ServiceStatCorvale, BitBtn7, BitBtn8, BitBtn9, BitBtn13, Edit2, StatusBar2, Image3,
              Image4, "Corvale Server Service Stopped.", "Corvale Server Service Running.",
              "Corvale Server Service not Installed.", false};
  pellion_ = {&kPellionService, &ServiceStatPellion, BitBtn10, BitBtn11, BitBtn12, BitBtn14, Edit1, StatusBar3, Image5,
              Image6, "Pellion Search Server Service Stopped.", "Pellion Search Server Service Running.",
              "Pellion Search Server Service not Installed.", false};
  connectHandlers();

  FormCreate();
  Timer1->start();
}

TForm1::~TForm1() = default;

// Tab order is relied on: FormShow hides indexes 0 to 2 and keeps only Web Modules, index 3.
void TForm1::buildWindow() {
  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  PageControl1 = new QTabWidget(central);
  TabSheet1 = buildActiveSessionsTab();
  TabSheet2 = buildSessionLogTab();
  Options = buildOptionsTab();
  TabSheet3 = buildWebModulesTab();
  PageControl1->addTab(TabSheet1, "Active Sessions");
  PageControl1->addTab(TabSheet2, "Session Log");
  PageControl1->addTab(Options, "Options");
  PageControl1->addTab(TabSheet3, "Web Modules");
  // Stretch 1 gives all extra width to the tabs; the right panel keeps its fixed 137 pixels.
  layout->addWidget(PageControl1, 1);
  layout->addWidget(buildRightPanel());
  setCentralWidget(central);

  StatusBar1 = new PanelStatusBar(this);
  setStatusBar(StatusBar1);
}

QWidget* TForm1::buildRightPanel() {
  auto* panel = new QWidget(this);
  panel->setFixedWidth(kRightPanelWidth);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(6, 6, 6, 6);

  BitBtn1 = new CaptionButton(style()->standardIcon(QStyle::SP_DialogCloseButton), "Close", panel);
  BitBtn15 = new CaptionButton(style()->standardIcon(QStyle::SP_DialogHelpButton), "Web Help", panel);
  layout->addWidget(BitBtn1);
  layout->addWidget(BitBtn15);

  // Each pair of lamps shares one place; the polling shows one or neither.
  auto* lamps = new QHBoxLayout;
  // Pointers to the member pointers let the loop assign Image1 to Image6. Index 0 is red and index
  // 1 is green.
  QLabel** pairs[][2] = {{&Image1, &Image2}, {&Image3, &Image4}, {&Image5, &Image6}};
  const char* hints[][2] = {{"Vantry Server is not running", "Vantry Server is running"},
                            {"Corvale Module is not running", "Corvale Module is running"},
                            {"Pellion Search Module is not running", "Pellion Search Module is running"}};
  lamps->addStretch();
  // The green lamp starts hidden, so each holder shows red until polling says otherwise.
  for (int i = 0; i < 3; ++i) {
    auto* holder = new QWidget(panel);
    holder->setFixedSize(kLampWidth, kLampHeight);
    *pairs[i][0] = lampLabel(redLamp(), hints[i][0], holder);
    *pairs[i][1] = lampLabel(greenLamp(), hints[i][1], holder);
    (*pairs[i][1])->hide();
    lamps->addWidget(holder);
    lamps->addStretch();
  }
  layout->addLayout(lamps);

  BitBtn2 = new CaptionButton(style()->standardIcon(QStyle::SP_MediaPlay), "Install/Start Vantry Server as a Service",
                              panel);
  BitBtn3 = new CaptionButton(style()->standardIcon(QStyle::SP_MediaStop), "Stop Vantry Server Service", panel);
  BitBtn4 = new CaptionButton(style()->standardIcon(QStyle::SP_TrashIcon), "Uninstall Vantry Server Service", panel);
  layout->addWidget(BitBtn2);
  layout->addWidget(BitBtn3);
  layout->addWidget(BitBtn4);
  layout->addStretch();
  return panel;
}

QWidget* TForm1::buildActiveSessionsTab() {
  // Made without a parent; addTab in buildWindow reparents it into the tab widget.
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  DBGrid1 = sessionGrid(tab, QAbstractItemView::SingleSelection);
  Button1 = new QPushButton("Disconnect Selected Session", tab);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addStretch();
  layout->addWidget(DBGrid1, 1);
  layout->addLayout(buttons);
  return tab;
}

QWidget* TForm1::buildSessionLogTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  DBGrid2 = sessionGrid(tab, QAbstractItemView::ExtendedSelection);
  Button2 = new QPushButton("Delete Selected Sessions", tab);
  Button3 = new QPushButton("Refresh", tab);
  // Hidden but still used: FormShow calls Button3Click directly to load the Session Log.
  Button3->setVisible(false);
  Button4 = new QPushButton("Load Older Sessions", tab);
  // Off until a load reports older rows; the scroll-to-end trigger in connectHandlers also checks
  // this state.
  Button4->setEnabled(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button2);
  buttons->addWidget(Button3);
  buttons->addWidget(Button4);
  buttons->addStretch();
  layout->addWidget(DBGrid2, 1);
  layout->addLayout(buttons);
  return tab;
}

QWidget* TForm1::buildOptionsTab() {
  auto* tab = new QWidget;
  auto* layout = new QGridLayout(tab);
  // The fourth column takes all spare width, so labels and edits keep their natural sizes.
  layout->setColumnStretch(3, 1);

  PortEd = digitsOnlyEdit(tab);
  TimeoutEd = digitsOnlyEdit(tab);
  RadioGroup1 = new RadioGroup("IP Address Restrictions :",
                               {"Allow All IP Addresses", "Allow ONLY Selected IP Addresses (Below)"}, tab);
  RadioGroup1->setItemIndex(0);
  Memo1 = new QPlainTextEdit(tab);
  // No wrapping keeps one address per visible line, matching the one-per-line list.
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  BitBtn5 = new CaptionButton(style()->standardIcon(QStyle::SP_DialogSaveButton), "Save Options", tab);

  layout->addWidget(new QLabel("Port :", tab), 0, 0);
  layout->addWidget(PortEd, 0, 1);
  layout->addWidget(colouredLabel("Make sure this Port is open on your server (Firewall Inbound Rule).", "#c00000", tab),
                    0, 2, 1, 2);
  layout->addWidget(new QLabel("Session Timeout (minutes):", tab), 1, 0);
  layout->addWidget(TimeoutEd, 1, 1);
  layout->addWidget(RadioGroup1, 2, 0, 1, 3);
  layout->addWidget(new QLabel("Allowed IP Addresses (1 per line):", tab), 3, 0, 1, 3);
  layout->addWidget(Memo1, 4, 0, 1, 3);
  layout->addWidget(colouredLabel("Changing Options requires the server to be restarted.", "#008000", tab), 5, 0, 1, 4);
  layout->addWidget(
      colouredLabel("WARNING! Changing Port and IP Address options may cause the clients to stop working!", "#c00000",
                    tab),
      6, 0, 1, 4);
  auto* save = new QHBoxLayout;
  save->addWidget(BitBtn5);
  save->addStretch();
  layout->addLayout(save, 7, 0, 1, 4);
  // Only the address list grows vertically when the tab is resized.
  layout->setRowStretch(4, 1);
  return tab;
}

// The pointer-reference parameters let one routine fill either module's member widgets. The box is
// created without a parent, and the caller gives it one.
QGroupBox* TForm1::buildModuleBox(const QString& title, QLineEdit*& port, CaptionButton*& installOrStart,
                                  CaptionButton*& stop, CaptionButton*& uninstall, CaptionButton*& displayLocally,
                                  PanelStatusBar*& statusBar, const QString& installCaption,
                                  const QString& stopCaption, const QString& uninstallCaption) {
  auto* box = new QGroupBox(title);
  auto* layout = new QVBoxLayout(box);
  auto* portRow = new QHBoxLayout;
  port = digitsOnlyEdit(box);
  portRow->addWidget(new QLabel("Port :", box));
  portRow->addWidget(port);
  portRow->addStretch();
  layout->addLayout(portRow);

  installOrStart = new CaptionButton(style()->standardIcon(QStyle::SP_MediaPlay), installCaption, box);
  stop = new CaptionButton(style()->standardIcon(QStyle::SP_MediaStop), stopCaption, box);
  uninstall = new CaptionButton(style()->standardIcon(QStyle::SP_TrashIcon), uninstallCaption, box);
  displayLocally = new CaptionButton(style()->standardIcon(QStyle::SP_ComputerIcon), "Display Locally in IE", box);
  displayLocally->setEnabled(false);
  auto* buttons = new QGridLayout;
  buttons->addWidget(installOrStart, 0, 0);
  buttons->addWidget(stop, 0, 1);
  buttons->addWidget(uninstall, 1, 0);
  buttons->addWidget(displayLocally, 1, 1);
  layout->addLayout(buttons);
  layout->addStretch();

  statusBar = new PanelStatusBar(box);
  // The bar sits inside a group box, not at a window corner, so the size grip is turned off.
  statusBar->setSizeGripEnabled(false);
  layout->addWidget(statusBar);
  return box;
}

QWidget* TForm1::buildWebModulesTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  GroupBox1 = buildModuleBox("Corvale Module : ", Edit2, BitBtn7, BitBtn8, BitBtn9, BitBtn13, StatusBar2,
                             "Install/Start Corvale Module as a Service", "Stop Corvale Module Service",
                             "Uninstall Corvale Module Service");
  GroupBox2 = buildModuleBox("Pellion Search Module : ", Edit1, BitBtn10, BitBtn11, BitBtn12, BitBtn14, StatusBar3,
                             "Install/Start Pellion Module as a Service", "Stop Pellion Module Service",
                             "Uninstall Pellion Module Service");
  // Both boxes were built parentless in buildModuleBox and join the tab here.
  GroupBox1->setParent(tab);
  GroupBox2->setParent(tab);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(GroupBox1, 1);
  boxes->addWidget(GroupBox2, 1);
  layout->addLayout(boxes, 1);

  BitBtn6 = new CaptionButton(style()->standardIcon(QStyle::SP_DialogSaveButton), "Save Options", tab);
  auto* save = new QHBoxLayout;
  save->addWidget(BitBtn6);
  save->addStretch();
  layout->addLayout(save);
  return tab;
}

void TForm1::connectHandlers() {
  // Close goes through the same wrapper as every other button, so its errors show the same way.
  connectClick(BitBtn1, this, [this] { close(); });
  connectClick(BitBtn15, this, [this] { BitBtn15Click(); });
  connectClick(BitBtn2, this, [this] { BitBtn2Click(); });
  connectClick(BitBtn3, this, [this] { BitBtn3Click(); });
  connectClick(BitBtn4, this, [this] { BitBtn4Click(); });
  connectClick(BitBtn7, this, [this] { BitBtn7Click(); });
  connectClick(BitBtn8, this, [this] { BitBtn8Click(); });
  connectClick(BitBtn9, this, [this] { BitBtn9Click(); });
  connectClick(BitBtn10, this, [this] { BitBtn10Click(); });
  connectClick(BitBtn11, this, [this] { BitBtn11Click(); });
  connectClick(BitBtn12, this, [this] { BitBtn12Click(); });
  connectClick(BitBtn13, this, [this] { BitBtn13Click(); });
  connectClick(BitBtn14, this, [this] { BitBtn14Click(); });
  connectClick(Button1, this, [this] { Button1Click(); });
  connectClick(Button2, this, [this] { Button2Click(); });
  connectClick(Button3, this, [this] { Button3Click(); });
  connectClick(Button4, this, [this] { Button4Click(); });
  // Scrolling to the end of the Session Log brings the next page, once
  // the scroll has settled.
  QObject::connect(DBGrid2->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] {
    // actionTriggered fires before the new value is applied, so the check waits one event-loop
    // turn to read the settled position. maximum() > 0 skips views short enough not to scroll.
    QTimer::singleShot(0, this, [this] {
      QScrollBar* bar = DBGrid2->verticalScrollBar();
      if (Button4->isEnabled() && bar->maximum() > 0 && bar->value() == bar->maximum()) Button4Click();
    });
  });
  connectClick(BitBtn5, this, [this] { BitBtn5Click(); });
  connectClick(BitBtn6, this, [this] { BitBtn6Click(); });
}

// A failing SetupFolders is reported, and construction goes on, so the window exists either way.
void TForm1::FormCreate() {
  try {
    SetupFolders();
  } catch (const std::exception& e) {
    showError(e.what());
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous shows come from the window system, such as restoring a minimised window; only
  // shows made by the program rerun FormShow.
  if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
  PageControl1->setCurrentIndex(0);
  // Loads the views at once instead of waiting 10 s for the first Timer1 tick.
  Timer1Timer();
  Button3Click();
  Timer2->start();
  LoadOptions();

  // The error_code overload keeps exists() from throwing; a path that cannot be checked counts as
  // absent.
  std::error_code ignored;
  if (!std::filesystem::exists(AppDir() + kServerProgram, ignored)) {
    for (int tab = 0; tab < 3; ++tab) PageControl1->setTabVisible(tab, false);
    // Removes the server's start, stop and uninstall buttons and its lamp pair; the module
    // controls on Web Modules stay.
    for (QWidget* control : std::initializer_list<QWidget*>{BitBtn2, BitBtn3, BitBtn4, Image1, Image2}) {
      control->hide();
    }
  }
}

void TForm1::showError(const std::string& message) { ui::messageBoxes().error(kWindowCaption, message); }

}  // namespace ostrel::monitor
