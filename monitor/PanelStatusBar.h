#pragma once
// A status bar whose first panel holds a line of text; the panel is at
// least 50 pixels wide and, being the last, takes the rest of the bar.

#include <QStatusBar>
#include <QString>

class QLabel;

namespace ostrel::monitor {

class PanelStatusBar : public QStatusBar {
 public:
  explicit PanelStatusBar(QWidget* parent = nullptr);

  QString panelText() const;
  void setPanelText(const QString& text);

 private:
  QLabel* panel_;
};

}  // namespace ostrel::monitor
