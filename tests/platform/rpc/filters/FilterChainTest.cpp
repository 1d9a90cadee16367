#include "platform/rpc/filters/FilterFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rpc/filters/Pc1Filter.h"
#include "platform/rpc/filters/RsaFilter.h"
#include "platform/rpc/filters/ZLibFilter.h"
#include "tests/platform/rpc/filters/FilterTestData.h"

namespace ostrel::rpc {
namespace {

// What a connection does: filters in send order on send, reversed on receive.
FilterList chain(const std::vector<std::string>& ids, const FilterSettings& settings) {
  return inSendOrder(makeFilters(ids, settings));
}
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
    FilterList client = chain(ids, settings);
    FilterList server = chain(ids, settings);
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1u << 20}) {
      const std::string payload = testdata::mixedBytes(size);
      EXPECT_EQ(receive(server, send(client, payload)), payload) << ids.size() << " filters, " << size;
      EXPECT_EQ(receive(client, send(server, payload)), payload) << ids.size() << " filters, " << size;
    }
  }
}

TEST(FilterChainTest, SendOrderPutsCompressionFirstWhateverTheListOrder) {
  using Ids = std::vector<std::string>;
  const std::pair<Ids, Ids> cases[] = {
      {defaultFilterIds(), {"ZLibCompression", "PC1", "RSA"}},
      {{"RSA", "ZLibCompression", "PC1"}, {"ZLibCompression", "RSA", "PC1"}},
      {{"ZLibCompression", "PC1"}, {"ZLibCompression", "PC1"}},
      {{"PC1", "RSA"}, {"PC1", "RSA"}},
      {{}, {}},
  };
  for (const auto& [ids, expected] : cases) {
    Ids order;
    for (const auto& filter : inSendOrder(makeFilters(ids, FilterSettings{}))) order.push_back(filter->id());
    EXPECT_EQ(order, expected);
  }
}

// A compressible megabyte goes out deflated, then enciphered: the frame is
// a small fraction of the payload, and what a client gets back by undoing
// PC1 by hand is the zlib flag and stream.
TEST(FilterChainTest, CompressesBeforeEnciphering) {
  const std::string payload = testdata::repetitiveText(1u << 20);
  for (const auto& ids : std::vector<std::vector<std::string>>{defaultFilterIds(), {"ZLibCompression", "PC1"}}) {
    FilterList sender = chain(ids, settingsWithKey("0123456789ABCDEF"));
    FilterList receiver = chain(ids, settingsWithKey("0123456789ABCDEF"));
    const std::string wire = send(sender, payload);
    EXPECT_LT(wire.size(), payload.size() / 50) << ids.size() << " filters";

    std::string deciphered = wire;
    Pc1Cipher("0123456789ABCDEF").decrypt(deciphered);
    ASSERT_FALSE(deciphered.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(deciphered[0]), ZLibFilter::kDeflated);
    EXPECT_EQ(ZLibFilter().processInput(deciphered), payload);

    EXPECT_EQ(receive(receiver, wire), payload);
    // The next frame goes on with the keystream and still comes back.
    EXPECT_EQ(receive(receiver, send(sender, payload)), payload);
  }
}

TEST(FilterChainTest, ALostFrameGarblesTheNext) {
  FilterList sender = chain(defaultFilterIds(), settingsWithKey("0123456789ABCDEF"));
  FilterList receiver = chain(defaultFilterIds(), settingsWithKey("0123456789ABCDEF"));
  const std::string payload = testdata::mixedBytes(5000);
  send(sender, payload);  // never arrives
  const std::string second = send(sender, payload);
  std::string got;
  try {
    got = receive(receiver, second);
  } catch (const FilterError&) {
    // The zlib flag or stream came out garbled: refused, as it should be.
  }
  EXPECT_NE(got, payload);
}

Pc1Filter& pc1Of(FilterList& filters) {
  for (auto& filter : filters) {
    if (auto* pc1 = dynamic_cast<Pc1Filter*>(filter.get())) return *pc1;
  }
  throw std::logic_error("no PC1 filter");
}

TEST(FilterChainTest, WrongKeyOnTheOtherEndDoesNotRoundTrip) {
  FilterList client = chain(defaultFilterIds(), settingsWithKey("0123456789ABCDEF"));
  FilterList server = chain(defaultFilterIds(), settingsWithKey("0123456789ABCDEX"));
  const std::string payload = testdata::mixedBytes(5000);
  std::string got;
  try {
    got = receive(server, send(client, payload));
  } catch (const FilterError&) {
  }
  EXPECT_NE(got, payload);

  // After the key exchange both ends use the session key, from the start
  // of its keystream.
  pc1Of(client).setKey("session key 1234");
  pc1Of(server).setKey("session key 1234");
  EXPECT_EQ(receive(server, send(client, payload)), payload);
  EXPECT_EQ(receive(server, send(client, payload)), payload);
}

}  // namespace
}  // namespace ostrel::rpc
