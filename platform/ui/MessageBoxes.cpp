#include "platform/ui/MessageBoxes.h"

#include <QMessageBox>
#include <QString>

#include <atomic>

namespace ostrel::ui {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

std::atomic<MessageBoxes*> current{nullptr};

MessageBoxes* currentOrNull() { return current.load(); }

}  // namespace

void QtMessageBoxes::error(const std::string& title, const std::string& text) {
  QMessageBox::critical(parent_, qt(title), qt(text));
}

void QtMessageBoxes::information(const std::string& title, const std::string& text) {
  QMessageBox::information(parent_, qt(title), qt(text));
}

bool QtMessageBoxes::question(const std::string& title, const std::string& text) {
  return QMessageBox::question(parent_, qt(title), qt(text), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void RecordingMessageBoxes::error(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  shown_.push_back({Kind::Error, title, text});
}

void RecordingMessageBoxes::information(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  shown_.push_back({Kind::Information, title, text});
}

bool RecordingMessageBoxes::question(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  shown_.push_back({Kind::Question, title, text});
  if (answers_.empty()) {
    ++unanswered_;
    return false;
  }
  bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void RecordingMessageBoxes::queueAnswer(bool yes) {
  std::lock_guard lock(mutex_);
  answers_.push_back(yes);
}

std::vector<RecordingMessageBoxes::Shown> RecordingMessageBoxes::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int RecordingMessageBoxes::unansweredQuestions() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

void RecordingMessageBoxes::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
  answers_.clear();
  unanswered_ = 0;
}

MessageBoxes& messageBoxes() {
  if (MessageBoxes* boxes = currentOrNull()) return *boxes;
  static QtMessageBoxes qtBoxes;
  return qtBoxes;
}

void setMessageBoxes(MessageBoxes* boxes) { current.store(boxes); }

ScopedMessageBoxes::ScopedMessageBoxes(MessageBoxes& boxes) : previous_(current.exchange(&boxes)) {}

ScopedMessageBoxes::~ScopedMessageBoxes() { current.store(previous_); }

}  // namespace ostrel::ui
