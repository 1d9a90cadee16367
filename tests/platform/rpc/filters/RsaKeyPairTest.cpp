#include "platform/rpc/filters/RsaKeyPair.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/filters/RsaFilter.h"
#include "tests/platform/rpc/filters/FilterTestData.h"

namespace ostrel::rpc {
namespace {

TEST(RsaKeyPairTest, SessionKeyRoundTripsThroughTheGlobalPair) {
  const auto pair = RsaKeyPair::global();
  const std::string sessionKey = testdata::randomBytes(16, 99);
  const std::string der = pair->publicKeyDer();
  const std::string cipher = rsaEncryptWithPublicKey(der, sessionKey);
  EXPECT_EQ(cipher.size(), 128u);  // one 1024-bit block
  EXPECT_EQ(cipher.find(sessionKey), std::string::npos);
  EXPECT_EQ(pair->decrypt(cipher), sessionKey);
  // OAEP is randomised: the same key never gives the same bytes twice.
  EXPECT_NE(rsaEncryptWithPublicKey(der, sessionKey), cipher);
}

TEST(RsaKeyPairTest, GlobalIsOnePairForAllThreads) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const RsaKeyPair>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = RsaKeyPair::global(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& pair : seen) {
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair.get(), seen[0].get());
  }
  EXPECT_EQ(RsaKeyPair::global(1024, 3).get(), seen[0].get());
}

TEST(RsaKeyPairTest, DifferentSettingsGiveDifferentPairs) {
  const auto a = RsaKeyPair::global(1024, 3);
  const auto b = RsaKeyPair::global(1024, 65537);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a->publicKeyDer(), b->publicKeyDer());
  // A key sent under one pair cannot be read with the other.
  EXPECT_THROW(b->decrypt(rsaEncryptWithPublicKey(a->publicKeyDer(), "0123456789abcdef")),
               FilterError);
}

TEST(RsaKeyPairTest, FailedGenerationIsTriedOnceAndRepeatsItsError) {
  std::string first;
  try {
    RsaKeyPair::global(64, 3);  // far below what OpenSSL accepts
    FAIL() << "a 64-bit key was generated";
  } catch (const FilterError& e) {
    first = e.what();
  }
  EXPECT_FALSE(first.empty());
  try {
    RsaKeyPair::global(64, 3);
    FAIL() << "second attempt succeeded";
  } catch (const FilterError& e) {
    EXPECT_EQ(first, e.what());
  }
}

TEST(RsaKeyPairTest, BadInputThrows) {
  const auto pair = RsaKeyPair::global();
  const std::string der = pair->publicKeyDer();
  std::string tampered = rsaEncryptWithPublicKey(der, "0123456789abcdef");
  tampered[60] = static_cast<char>(tampered[60] ^ 1);

  EXPECT_THROW(pair->decrypt(tampered), FilterError);
  EXPECT_THROW(pair->decrypt("short"), FilterError);
  EXPECT_THROW(rsaEncryptWithPublicKey("not a key", "0123456789abcdef"), FilterError);
  EXPECT_THROW(rsaEncryptWithPublicKey(der.substr(0, der.size() - 5), "x"), FilterError);
  EXPECT_THROW(rsaEncryptWithPublicKey(der + "z", "x"), FilterError);
  // OAEP with SHA-1 fits at most 128 - 42 = 86 bytes in a 1024-bit block.
  EXPECT_NO_THROW(rsaEncryptWithPublicKey(der, std::string(86, 'k')));
  EXPECT_THROW(rsaEncryptWithPublicKey(der, std::string(87, 'k')), FilterError);
}

TEST(RsaFilterTest, PassesFramesThroughAndListsItsSettings) {
  RsaFilter filter;
  EXPECT_EQ(filter.id(), "RSA");
  EXPECT_EQ(filter.properties(),
            (FilterProperties{{"UseGlobalKey", "true"}, {"KeyLength", "1024"}, {"KeyExponent", "3"}}));
  EXPECT_EQ(RsaFilter(false, 2048, 65537).properties(),
            (FilterProperties{{"UseGlobalKey", "false"}, {"KeyLength", "2048"}, {"KeyExponent", "65537"}}));
  const std::string body = testdata::randomBytes(3000);
  EXPECT_EQ(filter.processOutput(body), body);
  EXPECT_EQ(filter.processInput(body), body);
}

}  // namespace
}  // namespace ostrel::rpc
