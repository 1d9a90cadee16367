#pragma once
// A framed group of radio buttons of which at most one is chosen, known by
// the index of the chosen item (-1: none).

#include <QGroupBox>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

namespace ostrel::monitor {

class RadioGroup : public QGroupBox {
 public:
  RadioGroup(const QString& title, const QStringList& items, QWidget* parent = nullptr);

  int count() const;
  QString item(int index) const;
  QRadioButton* button(int index) const;
  // The chosen item, -1 when none is.
  int itemIndex() const;
  // Chooses item `index`; a value outside the items leaves none chosen.
  void setItemIndex(int index);

 private:
  QButtonGroup* group_;
};

}  // namespace ostrel::monitor
