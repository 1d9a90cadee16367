#include "monitor/Lamps.h"

#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>

namespace ostrel::monitor {

namespace {

// A round lamp lit from the upper left.
QPixmap lamp(const QColor& colour) {
  QPixmap pixmap(kLampWidth, kLampHeight);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QRadialGradient light(QPointF(6, 6), 9, QPointF(5, 5));
  light.setColorAt(0, colour.lighter(180));
  light.setColorAt(0.5, colour);
  light.setColorAt(1, colour.darker(170));
  painter.setBrush(light);
  painter.setPen(QPen(colour.darker(220), 1));
  painter.drawEllipse(QRectF(1, 1.5, kLampWidth - 2, kLampWidth - 2));
  return pixmap;
}

}  // namespace

QPixmap redLamp() { return lamp(QColor(210, 30, 30)); }

QPixmap greenLamp() { return lamp(QColor(30, 170, 50)); }

}  // namespace ostrel::monitor
