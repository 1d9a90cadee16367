#include "monitor/CaptionButton.h"

#include <QIcon>
#include <QLabel>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::monitor {

namespace {

constexpr int kPictureSize = 16;
constexpr int kMargin = 4;
// Widest the button asks to be: longer captions wrap.
constexpr int kPreferredTextWidth = 160;

}  // namespace

CaptionButton::CaptionButton(const QIcon& icon, const QString& caption, QWidget* parent) : QPushButton(parent) {
  setAccessibleName(caption);
  picture_ = new QLabel(this);
  picture_->setPixmap(icon.pixmap(kPictureSize, kPictureSize));
  picture_->setAlignment(Qt::AlignHCenter);
  caption_ = new QLabel(caption, this);
  caption_->setWordWrap(true);
  caption_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Clicks go to the button, not to its labels.
  picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
  caption_->setAttribute(Qt::WA_TransparentForMouseEvents);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(2);
  layout->addWidget(picture_);
  layout->addWidget(caption_);

  // As tall as the wrapped caption needs at the width the button gets: a
  // vertical layout sets its height from heightForWidth().
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QString CaptionButton::caption() const { return caption_->text(); }

int CaptionButton::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

QSize CaptionButton::sizeHint() const {
  const int text = std::min(caption_->fontMetrics().horizontalAdvance(caption_->text()), kPreferredTextWidth);
  const int width = text + 2 * kMargin + 8;
  return {width, heightForWidth(width)};
}

QSize CaptionButton::minimumSizeHint() const {
  const int width = kPictureSize + 2 * kMargin;
  return {width, heightForWidth(sizeHint().width())};
}

}  // namespace ostrel::monitor
