// The number part of generated barcodes, the codes tried in turn, and the
// batched search for the first free one.

#include <gtest/gtest.h>

#include <map>

#include "server/methods/CopyBarcode.h"

namespace ostrel::methods {
namespace {

TEST(CopyBarcode, NumberPartIsCutOrPaddedToItsLength) {
  struct Case {
    std::int32_t id;
    int length;
    std::string number;
  };
  for (const Case& c : std::vector<Case>{{7, 3, "007"}, {12345, 3, "345"}, {123, 5, "00123"},
                                         {1234567, 5, "34567"}, {42, 0, ""}, {42, -1, ""}, {99, 2, "99"}}) {
    EXPECT_EQ(barcodeNumber(c.id, c.length), c.number) << c.id << "/" << c.length;
  }
}

TEST(CopyBarcode, CandidatesReplaceTheFirstTwoCharactersThenCountOnTheBase) {
  const auto c = barcodeCandidates("ABC00123");
  ASSERT_EQ(c.size(), 1003u);
  EXPECT_EQ(c[0], "ABC00123");
  EXPECT_EQ(c[1], "9BC00123");
  EXPECT_EQ(c[2], "99C00123");
  EXPECT_EQ(c[3], "99C001230");
  EXPECT_EQ(c[4], "99C001231");
  EXPECT_EQ(c.back(), "99C00123999");
  // Short codes replace what they hold.
  EXPECT_EQ(barcodeCandidates("A")[1], "9");
  EXPECT_EQ(barcodeCandidates("A")[2], "9");
  EXPECT_EQ(barcodeCandidates("")[3], "0");
  // Characters are replaced whole: a UTF-8 code stays UTF-8.
  EXPECT_EQ(barcodeCandidates("\xc3\x9c\xc3\x96X1")[1], "9\xc3\x96X1");
  EXPECT_EQ(barcodeCandidates("\xc3\x9c\xc3\x96X1")[2], "99X1");
  EXPECT_EQ(barcodeCandidates("B\xc3\xbc")[2], "99");
}

class FakeCopies {
 public:
  void hold(const std::string& code, std::int32_t id) { held_.emplace(code, id); }
  BarcodeHolders holders() {
    return [this](const std::vector<std::string>& codes) {
      ++statements;
      std::vector<std::pair<std::string, std::int32_t>> out;
      for (const auto& code : codes) {
        auto [from, to] = held_.equal_range(code);
        for (auto i = from; i != to; ++i) out.emplace_back(i->first, i->second);
      }
      return out;
    };
  }
  int statements = 0;

 private:
  std::multimap<std::string, std::int32_t> held_;
};

TEST(CopyBarcode, FirstFreeCandidateIsFoundInBatches) {
  const auto candidates = barcodeCandidates("ABC00123");
  {
    FakeCopies copies;
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 40, copies.holders()), "ABC00123");
    EXPECT_EQ(copies.statements, 1);
  }
  {
    // The copy itself may hold the first choice; another holder makes it taken.
    FakeCopies copies;
    copies.hold("ABC00123", 123);
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 40, copies.holders()), "ABC00123");
    copies.hold("ABC00123", 500);
    copies.hold("9BC00123", 123);
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 40, copies.holders()), "99C00123");
  }
  {
    // Deep into the numbered candidates: one statement per batch, not per code.
    FakeCopies copies;
    for (std::size_t i = 0; i < 3 + 250; ++i) copies.hold(candidates[i], 1);
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 40, copies.holders()), "99C00123250");
    EXPECT_EQ(copies.statements, 4);
  }
  {
    // Every candidate taken: none.
    FakeCopies copies;
    for (const auto& code : candidates) copies.hold(code, 1);
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 40, copies.holders()), std::nullopt);
    EXPECT_EQ(copies.statements, 11);
  }
  {
    // Codes longer than the column are passed over, and never asked about.
    FakeCopies copies;
    copies.hold("ABC00123", 1);
    copies.hold("9BC00123", 1);
    copies.hold("99C00123", 1);
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 9, copies.holders()), "99C001230");
    EXPECT_EQ(firstFreeBarcode(candidates, 123, 8, copies.holders()), std::nullopt);
  }
}

}  // namespace
}  // namespace ostrel::methods
