#include "platform/ui/MessageBoxes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::ui {
namespace {

using Kind = RecordingMessageBoxes::Kind;
using Shown = RecordingMessageBoxes::Shown;

TEST(RecordingMessageBoxes, KeepsEveryBoxInOrderAndAnswersFromTheQueue) {
  RecordingMessageBoxes boxes;
  boxes.queueAnswer(true);
  boxes.queueAnswer(false);

  boxes.error("Error", "Port \"abc\" is not a number");
  EXPECT_TRUE(boxes.question("Confirm", "Delete?"));
  boxes.information("Info", "Done");
  EXPECT_FALSE(boxes.question("Confirm", "Again?"));
  EXPECT_EQ(boxes.unansweredQuestions(), 0);
  EXPECT_FALSE(boxes.question("Confirm", "Unexpected"));  // queue empty: No
  EXPECT_EQ(boxes.unansweredQuestions(), 1);

  const std::vector<Shown> expected{
      {Kind::Error, "Error", "Port \"abc\" is not a number"},
      {Kind::Question, "Confirm", "Delete?"},
      {Kind::Information, "Info", "Done"},
      {Kind::Question, "Confirm", "Again?"},
      {Kind::Question, "Confirm", "Unexpected"},
  };
  EXPECT_EQ(boxes.shown(), expected);

  boxes.clear();
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(boxes.unansweredQuestions(), 0);
}

TEST(RecordingMessageBoxes, RecordsFromSeveralThreads) {
  RecordingMessageBoxes boxes;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&boxes] {
      for (int i = 0; i < 100; ++i) boxes.error("t", "x");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(boxes.shown().size(), 400u);
}

TEST(CurrentMessageBoxes, DefaultsToQtAndCanBeReplaced) {
  EXPECT_NE(dynamic_cast<QtMessageBoxes*>(&messageBoxes()), nullptr);

  RecordingMessageBoxes outer;
  {
    ScopedMessageBoxes useOuter(outer);
    EXPECT_EQ(&messageBoxes(), &outer);
    RecordingMessageBoxes inner;
    {
      ScopedMessageBoxes useInner(inner);
      messageBoxes().error("E", "inner");
    }
    EXPECT_EQ(&messageBoxes(), &outer);
    messageBoxes().error("E", "outer");
    EXPECT_EQ(inner.shown(), (std::vector<Shown>{{Kind::Error, "E", "inner"}}));
  }
  EXPECT_EQ(outer.shown(), (std::vector<Shown>{{Kind::Error, "E", "outer"}}));
  EXPECT_NE(dynamic_cast<QtMessageBoxes*>(&messageBoxes()), nullptr);

  setMessageBoxes(&outer);
  EXPECT_EQ(&messageBoxes(), &outer);
  setMessageBoxes(nullptr);
  EXPECT_NE(dynamic_cast<QtMessageBoxes*>(&messageBoxes()), nullptr);
}

}  // namespace
}  // namespace ostrel::ui
