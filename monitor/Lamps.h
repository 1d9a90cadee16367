#pragma once
// The red and green lamps that show whether a service runs.

#include <QPixmap>

namespace ostrel::monitor {

inline constexpr int kLampWidth = 16;
inline constexpr int kLampHeight = 17;

QPixmap redLamp();
QPixmap greenLamp();

}  // namespace ostrel::monitor
