#include "platform/rpc/filters/ZLibFilter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/platform/rpc/filters/FilterTestData.h"

namespace ostrel::rpc {
namespace {

std::uint8_t flagOf(const std::string& wire) { return static_cast<std::uint8_t>(wire.at(0)); }

// A zlib stream made outside the filter, with its flag byte in front.
std::string deflatedFrame(const std::string& payload) {
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 9),
            Z_OK);
  out.resize(size);
  return std::string(1, static_cast<char>(ZLibFilter::kDeflated)) + out;
}

TEST(ZLibFilterTest, IdAndProperties) {
  ZLibFilter filter(2048);
  EXPECT_EQ(filter.id(), "ZLibCompression");
  EXPECT_EQ(filter.properties(), (FilterProperties{{"CompressMoreThan", "2048"}}));
  EXPECT_EQ(ZLibFilter().properties(), (FilterProperties{{"CompressMoreThan", "1024"}}));
}

TEST(ZLibFilterTest, DeflatesOnlyPayloadsLargerThanTheThreshold) {
  ZLibFilter filter;  // CompressMoreThan = 1024
  struct Case {
    std::size_t size;
    std::uint8_t flag;
  };
  for (const Case c : {Case{0, ZLibFilter::kStored}, Case{1, ZLibFilter::kStored},
                       Case{1023, ZLibFilter::kStored}, Case{1024, ZLibFilter::kStored},
                       Case{1025, ZLibFilter::kDeflated}, Case{1u << 20, ZLibFilter::kDeflated}}) {
    const std::string payload = testdata::repetitiveText(c.size);
    const std::string wire = filter.processOutput(payload);
    EXPECT_EQ(flagOf(wire), c.flag) << c.size;
    if (c.flag == ZLibFilter::kStored) {
      EXPECT_EQ(wire.substr(1), payload) << c.size;
    } else {
      EXPECT_LT(wire.size(), payload.size() / 4) << c.size;
    }
    EXPECT_EQ(filter.processInput(wire), payload) << c.size;
  }
}

TEST(ZLibFilterTest, StoresWhatDeflateCannotShrink) {
  ZLibFilter filter;
  const std::string noise = testdata::randomBytes(64 * 1024);
  const std::string wire = filter.processOutput(noise);
  EXPECT_EQ(flagOf(wire), ZLibFilter::kStored);
  EXPECT_EQ(wire.size(), noise.size() + 1);
  EXPECT_EQ(filter.processInput(wire), noise);
}

// A large payload is judged by its first 8 KiB: one that starts with bytes
// that do not shrink is stored whole; one that starts with text is deflated
// whole, as one zlib stream any zlib reader inflates.
TEST(ZLibFilterTest, LargePayloadsAreJudgedByTheirStart) {
  ZLibFilter filter;
  const std::string text = testdata::repetitiveText(56 * 1024);
  const std::string noise = testdata::randomBytes(8 * 1024);

  const std::string noiseFirst = noise + text;
  std::string wire = filter.processOutput(noiseFirst);
  EXPECT_EQ(flagOf(wire), ZLibFilter::kStored);
  EXPECT_EQ(filter.processInput(wire), noiseFirst);

  const std::string textFirst = text + noise;
  wire = filter.processOutput(textFirst);
  ASSERT_EQ(flagOf(wire), ZLibFilter::kDeflated);
  EXPECT_LT(wire.size(), noise.size() + text.size() / 4);
  std::string inflated(textFirst.size(), '\0');
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                       reinterpret_cast<const Bytef*>(wire.data() + 1), wire.size() - 1),
            Z_OK);
  EXPECT_EQ(inflated, textFirst);
}

TEST(ZLibFilterTest, RoundTripsMixedDataOfEverySize) {
  ZLibFilter filter;
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1u << 20}) {
    const std::string payload = testdata::mixedBytes(size);
    EXPECT_EQ(filter.processInput(filter.processOutput(payload)), payload) << size;
  }
}

TEST(ZLibFilterTest, InflatesStreamsFromAnyZlibWriter) {
  const std::string payload = testdata::mixedBytes(300000);
  EXPECT_EQ(ZLibFilter().processInput(deflatedFrame(payload)), payload);
}

TEST(ZLibFilterTest, BadInputThrows) {
  ZLibFilter filter;
  const std::string good = filter.processOutput(testdata::repetitiveText(100000));
  ASSERT_EQ(flagOf(good), ZLibFilter::kDeflated);

  std::string corrupt = good;
  for (std::size_t i = 3; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  std::string badFlag = good;
  badFlag[0] = 2;

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"unknown flag", badFlag},
      {"flag only", std::string(1, static_cast<char>(ZLibFilter::kDeflated))},
      {"truncated", good.substr(0, good.size() / 2)},
      {"checksum cut off", good.substr(0, good.size() - 1)},
      {"corrupt", corrupt},
      {"bytes after the end", good + "xyz"},
      {"not zlib at all", std::string(1, static_cast<char>(ZLibFilter::kDeflated)) + "plain text"},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_THROW(filter.processInput(wire), FilterError) << name;
    // A failed frame leaves the filter fit for the next one.
    EXPECT_EQ(filter.processInput(good), testdata::repetitiveText(100000)) << name;
  }
}

TEST(ZLibFilterTest, DecompressionBombFailsAtTheLimit) {
  // 64 MiB of zeros deflate to about 64 KiB; a 1 MiB limit must stop it.
  const std::string bomb = deflatedFrame(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u * 1024);
  ZLibFilter filter(1024, 1u << 20);
  try {
    filter.processInput(bomb);
    FAIL() << "bomb inflated";
  } catch (const FilterError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
}

TEST(ZLibFilterTest, PayloadOfExactlyTheLimitStillInflates) {
  const std::size_t limit = 200000;
  const std::string payload = testdata::repetitiveText(limit);
  EXPECT_EQ(ZLibFilter(1024, limit).processInput(deflatedFrame(payload)), payload);
  EXPECT_THROW(ZLibFilter(1024, limit - 1).processInput(deflatedFrame(payload)), FilterError);
}

}  // namespace
}  // namespace ostrel::rpc
