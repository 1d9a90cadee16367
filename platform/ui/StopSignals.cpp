#include "platform/ui/StopSignals.h"

#include <QApplication>
#include <QDialog>
#include <QMetaObject>
#include <QWidget>

namespace ostrel::ui {

namespace {

void stopNow(const std::function<void()>& close) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) dialog->reject();
  }
  if (close) close();
  QCoreApplication::quit();
}

}  // namespace

StopSignals::StopSignals()
    : watcher_([requested = requested_, closer = closer_](service::ServiceRequest request) {
        if (request != service::ServiceRequest::Stop) return;
        requested->store(true);
        // The closer is read on the application's thread, where it is set.
        QMetaObject::invokeMethod(qApp, [closer] { stopNow(*closer); }, Qt::QueuedConnection);
      }) {}

StopSignals::~StopSignals() { stop(); }

void StopSignals::setCloser(std::function<void()> close) { *closer_ = std::move(close); }

void StopSignals::stop() { watcher_.stop(); }

}  // namespace ostrel::ui
