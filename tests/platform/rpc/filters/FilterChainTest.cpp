#include "platform/rpc/filters/FilterFactory.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rpc/filters/Pc1Filter.h"
#include "platform/rpc/filters/RsaFilter.h"
#include "platform/rpc/filters/ZLibFilter.h"
#include "tests/platform/rpc/filters/FilterTestData.h"

namespace ostrel::rpc {
namespace {

// What a connection does: filters in list order on send, reversed on receive.
std::string send(FilterList& filters, std::string data) {
  for (auto& filter : filters) data = filter->processOutput(std::move(data));
  return data;
}
std::string receive(FilterList& filters, std::string data) {
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) data = (*it)->processInput(std::move(data));
  return data;
}

FilterSettings settingsWithKey(std::string key) {
  FilterSettings settings;
  settings.pc1Key = std::move(key);
  return settings;
}

TEST(FilterFactoryTest, BuildsTheDefaultFiltersInOrder) {
  EXPECT_EQ(defaultFilterIds(), (std::vector<std::string>{"PC1", "RSA", "ZLibCompression"}));
  FilterSettings settings = settingsWithKey("0123456789ABCDEF");
  settings.rsaKeyLength = 2048;
  settings.compressMoreThan = 4096;
  const FilterList filters = makeFilters(defaultFilterIds(), settings);
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0]->id(), "PC1");
  EXPECT_TRUE(filters[0]->properties().empty());
  EXPECT_EQ(filters[1]->id(), "RSA");
  EXPECT_EQ(filters[1]->properties()[1], (std::pair<std::string, std::string>{"KeyLength", "2048"}));
  EXPECT_EQ(filters[2]->id(), "ZLibCompression");
  EXPECT_EQ(filters[2]->properties(), (FilterProperties{{"CompressMoreThan", "4096"}}));
  EXPECT_EQ(filters[0]->processOutput("hello"), std::string("\x8b\xa5\xf3\x4d\xc5"));
}

TEST(FilterFactoryTest, UnknownIdThrows) {
  EXPECT_THROW(makeFilters({"PC1", "LZ4"}, FilterSettings{}), FilterError);
  EXPECT_TRUE(makeFilters({}, FilterSettings{}).empty());
}

TEST(FilterFactoryTest, MaxInflatedSizeReachesTheZlibFilter) {
  FilterSettings settings;
  settings.maxInflatedSize = 4096;
  FilterList small = makeFilters({"ZLibCompression"}, settings);
  FilterList big = makeFilters({"ZLibCompression"}, FilterSettings{});
  const std::string wire = send(big, testdata::repetitiveText(100000));
  EXPECT_THROW(receive(small, wire), FilterError);
}

TEST(FilterChainTest, EachFilterAndTheWholeChainRoundTrip) {
  const FilterSettings settings = settingsWithKey("0123456789ABCDEF");
  const std::vector<std::vector<std::string>> chains = {
      {"PC1"}, {"RSA"}, {"ZLibCompression"}, defaultFilterIds()};
  for (const auto& ids : chains) {
    FilterList client = makeFilters(ids, settings);
    FilterList server = makeFilters(ids, settings);
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1u << 20}) {
      const std::string payload = testdata::mixedBytes(size);
      EXPECT_EQ(receive(server, send(client, payload)), payload) << ids.size() << " filters, " << size;
      EXPECT_EQ(receive(client, send(server, payload)), payload) << ids.size() << " filters, " << size;
    }
  }
}

TEST(FilterChainTest, ChainRunsInListOrderOnSend) {
  // PC1 first, compression last: the wire carries a zlib flag, and the
  // enciphered (incompressible) text goes out stored.
  FilterList filters = makeFilters(defaultFilterIds(), settingsWithKey("0123456789ABCDEF"));
  const std::string payload = testdata::repetitiveText(50000);
  const std::string wire = send(filters, payload);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), ZLibFilter::kStored);
  std::string enciphered = payload;
  Pc1Cipher("0123456789ABCDEF").encrypt(enciphered);
  EXPECT_EQ(wire.substr(1), enciphered);

  // Compression before the cipher shrinks the same payload.
  FilterList reordered = makeFilters({"ZLibCompression", "PC1"}, settingsWithKey("0123456789ABCDEF"));
  const std::string small = send(reordered, payload);
  EXPECT_LT(small.size(), payload.size() / 10);
  EXPECT_EQ(receive(reordered, small), payload);
}

TEST(FilterChainTest, WrongKeyOnTheOtherEndDoesNotRoundTrip) {
  FilterList client = makeFilters(defaultFilterIds(), settingsWithKey("0123456789ABCDEF"));
  FilterList server = makeFilters(defaultFilterIds(), settingsWithKey("0123456789ABCDEX"));
  const std::string payload = testdata::mixedBytes(5000);
  EXPECT_NE(receive(server, send(client, payload)), payload);

  // After the key exchange both ends use the session key.
  static_cast<Pc1Filter&>(*client[0]).setKey("session key 1234");
  static_cast<Pc1Filter&>(*server[0]).setKey("session key 1234");
  EXPECT_EQ(receive(server, send(client, payload)), payload);
}

}  // namespace
}  // namespace ostrel::rpc
