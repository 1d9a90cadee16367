/*
 * Lays the items out as a column of radio buttons under the box's title and registers each one in
 * a single button group. Every query then goes through that group by item index, and the group's
 * exclusion unchecks the other buttons when one is checked.
 */
#include "monitor/RadioGroup.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ostrel::monitor {

RadioGroup::RadioGroup(const QString& title, const QStringList& items, QWidget* parent) : QGroupBox(title, parent) {
  group_ = new QButtonGroup(this);
  auto* layout = new QVBoxLayout(this);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    // The button's id is its item index, so checkedId() and group_->button(index) number buttons
    // the same way as items.
    group_->addButton(button, i);
    layout->addWidget(button);
  }
}

int RadioGroup::count() const { return static_cast<int>(group_->buttons().size()); }

QString RadioGroup::item(int index) const { return button(index) ? button(index)->text() : QString(); }

// The cast holds because the constructor adds only QRadioButtons to group_; an index with no
// button gives null, which item() turns into an empty text.
QRadioButton* RadioGroup::button(int index) const { return static_cast<QRadioButton*>(group_->button(index)); }

int RadioGroup::itemIndex() const { return group_->checkedId(); }

void RadioGroup::setItemIndex(int index) {
  if (QAbstractButton* chosen = group_->button(index)) {
    chosen->setChecked(true);
    return;
  }
  // An exclusive group cannot be left without a choice; unchecking needs
  // the exclusion off for a moment.
  group_->setExclusive(false);
  for (QAbstractButton* button : group_->buttons()) button->setChecked(false);
  group_->setExclusive(true);
}

}  // namespace ostrel::monitor
