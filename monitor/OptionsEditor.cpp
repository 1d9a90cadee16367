// The options editor of the monitor window: the server's port, session
// timeout, address restriction and allowed addresses on the "Options"
// tab, the modules' ports on the "Web Modules" tab. The server reads its
// files only when it starts; the monitor restarts nothing.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

#include <string>
#include <vector>

#include "monitor/OptionsFiles.h"
#include "monitor/RadioGroup.h"
#include "monitor/srv_unit1.h"
#include "platform/fs/FileExists.h"

namespace ostrel::monitor {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The memo's lines as typed; a line end after the last line starts no
// further line, as the memo's text is each line followed by a line end.
std::vector<std::string> memoLines(const QPlainTextEdit& memo) {
  QString text = memo.toPlainText();
  if (text.isEmpty()) return {};
  if (text.endsWith('\n')) text.chop(1);
  std::vector<std::string> lines;
  for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
  return lines;
}

QString memoText(const std::vector<std::string>& lines) {
  QString text;
  for (const std::string& line : lines) text += qt(line) + '\n';
  return text;
}

}  // namespace

void TForm1::LoadOptions() {
  if (fs::fileExists(AppDir() + kServerOptionsName)) {
    if (const auto options = KeyFile::read(AppDir() + kServerOptionsName)) {
      if (const std::string port = options->value("Port"); !port.empty()) PortEd->setText(qt(port));
      if (const int timeout = integerOr(options->value("SessionTimeout"), 0); timeout != 0) {
        TimeoutEd->setText(QString::number(timeout));
      }
      const int mode = integerOr(options->value("IPAddrMode"), 0);
      RadioGroup1->setItemIndex(mode > 1 ? 1 : mode);
    }
    if (const auto addresses = readLines(AppDir() + kAllowedAddressesName)) {
      Memo1->setPlainText(memoText(*addresses));
    }
  }
  if (fs::fileExists(AppDir() + kModulePortsName)) {
    if (const auto ports = KeyFile::read(AppDir() + kModulePortsName)) {
      if (const std::string port = ports->value("Port"); !port.empty()) Edit2->setText(qt(port));
      if (const std::string port = ports->value("iPort"); !port.empty()) Edit1->setText(qt(port));
    }
  }
}

void TForm1::BitBtn5Click() {
  writeServerOptions(AppDir() + kServerOptionsName,
                     {PortEd->text().toStdString(), TimeoutEd->text().toStdString(), RadioGroup1->itemIndex()});
  writeLines(AppDir() + kAllowedAddressesName, memoLines(*Memo1));
}

void TForm1::BitBtn6Click() {
  writeModulePorts(AppDir() + kModulePortsName, {Edit2->text().toStdString(), Edit1->text().toStdString()});
}

}  // namespace ostrel::monitor
