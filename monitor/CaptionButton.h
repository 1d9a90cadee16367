#pragma once
// A push button with a picture above a caption that wraps onto several
// lines, for the narrow button column of the monitor window.

#include <QPushButton>
#include <QString>

class QIcon;
class QLabel;

namespace ostrel::monitor {

class CaptionButton : public QPushButton {
 public:
  CaptionButton(const QIcon& icon, const QString& caption, QWidget* parent = nullptr);

  QString caption() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QLabel* picture_;
  QLabel* caption_;
};

}  // namespace ostrel::monitor
