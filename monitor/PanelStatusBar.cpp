/*
 * Builds the bar around one label, whose text panelText and setPanelText read and replace.
 */
#include "monitor/PanelStatusBar.h"

#include <QLabel>

namespace ostrel::monitor {

PanelStatusBar::PanelStatusBar(QWidget* parent) : QStatusBar(parent) {
  panel_ = new QLabel(this);
  panel_->setMinimumWidth(50);
  // Stretch factor 1 gives the label the bar's spare width.
  addWidget(panel_, 1);
}

QString PanelStatusBar::panelText() const { return panel_->text(); }

void PanelStatusBar::setPanelText(const QString& text) { panel_->setText(text); }

}  // namespace ostrel::monitor
