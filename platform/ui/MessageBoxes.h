#pragma once
// Message boxes behind one small interface.
//
// Windows report to the user through the process-wide current instance
// (messageBoxes()). The program uses Qt's modal boxes; tests put a
// RecordingMessageBoxes in its place, which answers from a queue and keeps
// what would have been shown, so no test waits for a click.
//
// Texts are UTF-8.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class QWidget;

namespace ostrel::ui {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void information(const std::string& title, const std::string& text) = 0;
  // A Yes/No question; true for Yes.
  virtual bool question(const std::string& title, const std::string& text) = 0;
};

// Qt's modal message boxes (OK, or Yes and No), over `parent` when given.
class QtMessageBoxes : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}
  void error(const std::string& title, const std::string& text) override;
  void information(const std::string& title, const std::string& text) override;
  bool question(const std::string& title, const std::string& text) override;

 private:
  QWidget* parent_;
};

// Shows nothing: keeps every box in order and answers questions from a
// queue of answers (No when the queue is empty). Safe to use from several
// threads.
class RecordingMessageBoxes : public MessageBoxes {
 public:
  enum class Kind { Error, Information, Question };
  struct Shown {
    Kind kind;
    std::string title;
    std::string text;
    bool operator==(const Shown&) const = default;
  };

  void error(const std::string& title, const std::string& text) override;
  void information(const std::string& title, const std::string& text) override;
  bool question(const std::string& title, const std::string& text) override;

  // The answer of the next question not yet asked.
  void queueAnswer(bool yes);
  // Every box shown so far, oldest first.
  std::vector<Shown> shown() const;
  // How many questions found no queued answer.
  int unansweredQuestions() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::deque<bool> answers_;
  int unanswered_ = 0;
};

// The process-wide current instance: the one set last with
// setMessageBoxes(), else a QtMessageBoxes without a parent.
MessageBoxes& messageBoxes();

// Makes `boxes` the current instance (not owned; it must outlive its use),
// or, with nullptr, goes back to the Qt boxes.
void setMessageBoxes(MessageBoxes* boxes);

// Makes `boxes` current for its own lifetime and then puts back the one
// that was current before.
class ScopedMessageBoxes {
 public:
  explicit ScopedMessageBoxes(MessageBoxes& boxes);
  ~ScopedMessageBoxes();
  ScopedMessageBoxes(const ScopedMessageBoxes&) = delete;
  ScopedMessageBoxes& operator=(const ScopedMessageBoxes&) = delete;

 private:
  MessageBoxes* previous_;
};

}  // namespace ostrel::ui
