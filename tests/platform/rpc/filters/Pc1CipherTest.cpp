#include "platform/rpc/filters/Pc1Cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/filters/Pc1Filter.h"
#include "tests/platform/rpc/filters/FilterTestData.h"

namespace ostrel::rpc {
namespace {

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Published answer for the 128-bit cipher: key "0123456789ABCDEF",
// plaintext "hello".
TEST(Pc1CipherTest, KnownAnswer) {
  std::string data = "hello";
  Pc1Cipher("0123456789ABCDEF").encrypt(data);
  EXPECT_EQ(data, bytes({0x8b, 0xa5, 0xf3, 0x4d, 0xc5}));
  Pc1Cipher("0123456789ABCDEF").decrypt(data);
  EXPECT_EQ(data, "hello");
}

// Further answers, worked out with a line-by-line transcription of the
// published routine (register swaps and all) rather than this class: an
// all-zero key, and a short key that is padded with zeros.
TEST(Pc1CipherTest, MoreKnownAnswers) {
  struct Case {
    std::string key;
    std::string plain;
    std::string cipher;
  };
  const std::vector<Case> cases = {
      {std::string(16, '\0'), std::string(4, '\0'), bytes({0x64, 0xc9, 0x20, 0x87})},
      {"Vantry", "The quick brown fox",
       bytes({0xd0, 0xa4, 0xbb, 0xd5, 0x62, 0x09, 0x84, 0x4a, 0x8d, 0xad, 0xbc, 0x02, 0x51, 0xf2,
              0x95, 0x67, 0xfe, 0x26, 0xeb})},
  };
  for (const Case& c : cases) {
    std::string data = c.plain;
    Pc1Cipher(c.key).encrypt(data);
    EXPECT_EQ(data, c.cipher) << c.plain;
    Pc1Cipher(c.key).decrypt(data);
    EXPECT_EQ(data, c.plain);
  }
}

// The cipher step by step as first published: eight rounds of "code" per
// byte on 16-bit registers, then the plaintext byte XOR-ed into every key
// byte. The class computes the same thing from per-key tables.
std::string referenceEncrypt(std::string_view keyText, std::string data) {
  std::uint8_t key[16] = {};
  std::copy_n(keyText.begin(), std::min<std::size_t>(keyText.size(), 16), key);
  std::uint16_t si = 0, x1a2 = 0, x1a0[8] = {};
  for (char& ch : data) {
    std::uint16_t inter = 0;
    for (std::uint16_t i = 0; i < 8; ++i) {
      const auto keyWord = static_cast<std::uint16_t>(key[2 * i] * 256 + key[2 * i + 1]);
      x1a0[i] = static_cast<std::uint16_t>(i == 0 ? keyWord : x1a0[i - 1] ^ keyWord);
      // code(): dx = x1a2 + i; ax = x1a0[i]; swap(ax, si); swap(ax, dx); ...
      std::uint16_t dx = static_cast<std::uint16_t>(x1a2 + i), ax = x1a0[i], cx = 0x015a;
      const std::uint16_t bx = 0x4e35;
      std::swap(ax, si);
      std::swap(ax, dx);
      if (ax != 0) ax = static_cast<std::uint16_t>(ax * bx);
      std::swap(ax, cx);
      if (ax != 0) {
        ax = static_cast<std::uint16_t>(static_cast<std::uint32_t>(ax) * si);
        cx = static_cast<std::uint16_t>(ax + cx);
      }
      std::swap(ax, si);
      ax = static_cast<std::uint16_t>(ax * bx);
      dx = static_cast<std::uint16_t>(cx + dx);
      ax = static_cast<std::uint16_t>(ax + 1);
      x1a2 = dx;
      x1a0[i] = ax;
      inter = static_cast<std::uint16_t>(inter ^ (ax ^ dx));
    }
    const auto c = static_cast<std::uint8_t>(ch);
    for (auto& k : key) k = static_cast<std::uint8_t>(k ^ c);
    ch = static_cast<char>(c ^ (inter >> 8) ^ (inter & 0xff));
  }
  return data;
}

TEST(Pc1CipherTest, MatchesTheStepByStepCipher) {
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 200; ++trial) {
    const std::string key = testdata::randomBytes(gen() % 20, gen());
    const std::string plain = trial % 2 ? testdata::randomBytes(gen() % 600, gen())
                                        : testdata::repetitiveText(gen() % 600);
    std::string data = plain;
    Pc1Cipher(key).encrypt(data);
    ASSERT_EQ(data, referenceEncrypt(key, plain)) << "trial " << trial;
  }
  EXPECT_EQ(referenceEncrypt("0123456789ABCDEF", "hello"), bytes({0x8b, 0xa5, 0xf3, 0x4d, 0xc5}));
}

TEST(Pc1CipherTest, RoundTripsEverySize) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1u << 20}) {
    const std::string plain = testdata::mixedBytes(size);
    std::string data = plain;
    Pc1Cipher("sixteen byte key").encrypt(data);
    if (size >= 16) {
      EXPECT_NE(data, plain) << size;
    }
    Pc1Cipher("sixteen byte key").decrypt(data);
    EXPECT_EQ(data, plain) << size;
  }
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The vector docs/PROTOCOL.md gives client writers: two frames of one
// direction, the second going on with the keystream where the first ended.
// Worked out with an independent transcription of the published routine.
TEST(Pc1CipherTest, ProtocolTestVector) {
  Pc1Cipher sending("Library-PC1-key!");
  std::string first = "hello, library";
  std::string second = "hello, library";
  sending.encrypt(first);
  sending.encrypt(second);
  EXPECT_EQ(first, fromHex("9cc651ebc72d24227d18c965b8b0"));
  EXPECT_EQ(second, fromHex("72739dc8242576d07b88d8461930"));

  Pc1Cipher receiving("Library-PC1-key!");
  receiving.decrypt(first);
  receiving.decrypt(second);
  EXPECT_EQ(first, "hello, library");
  EXPECT_EQ(second, "hello, library");
}

TEST(Pc1CipherTest, KeystreamRunsOnFromCallToCall) {
  const std::string key = "sixteen byte key";
  const std::string plain = testdata::mixedBytes(10000);

  // Pieces of any size give the bytes of the whole at once.
  std::string whole = plain;
  Pc1Cipher(key).encrypt(whole);
  Pc1Cipher inPieces(key);
  std::string pieces;
  std::mt19937 gen(3);
  for (std::size_t at = 0; at < plain.size();) {
    std::string piece = plain.substr(at, gen() % 700);
    at += piece.size();
    inPieces.encrypt(piece);
    pieces += piece;
  }
  EXPECT_EQ(pieces, whole);

  // Deciphered in pieces of other sizes, it still comes back.
  Pc1Cipher receiving(key);
  std::string back;
  for (std::size_t at = 0; at < whole.size();) {
    std::string piece = whole.substr(at, gen() % 900);
    at += piece.size();
    receiving.decrypt(piece);
    back += piece;
  }
  EXPECT_EQ(back, plain);
}

// Frames of one connection: the second depends on the first, so a frame
// that is lost or comes out of turn garbles what follows.
TEST(Pc1CipherTest, FramesDecipherOnlyInTurn) {
  const std::string key = "sixteen byte key";
  const std::vector<std::string> frames = {testdata::repetitiveText(300), testdata::repetitiveText(300),
                                           testdata::randomBytes(300)};
  Pc1Cipher sending(key);
  std::vector<std::string> wire;
  for (const auto& frame : frames) {
    std::string data = frame;
    sending.encrypt(data);
    wire.push_back(data);
  }
  std::string alone = frames[1];
  Pc1Cipher(key).encrypt(alone);
  EXPECT_NE(wire[1], alone);
  EXPECT_NE(wire[1], wire[0]) << "equal frames must not encipher alike";

  {
    Pc1Cipher receiving(key);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::string data = wire[i];
      receiving.decrypt(data);
      EXPECT_EQ(data, frames[i]) << "frame " << i;
    }
  }
  {
    // Frame 1 lost: frame 2 does not come back.
    Pc1Cipher receiving(key);
    std::string data = wire[0];
    receiving.decrypt(data);
    data = wire[2];
    receiving.decrypt(data);
    EXPECT_NE(data, frames[2]);
  }
  {
    // Frames 0 and 1 swapped: neither comes back.
    Pc1Cipher receiving(key);
    std::string one = wire[1];
    std::string zero = wire[0];
    receiving.decrypt(one);
    receiving.decrypt(zero);
    EXPECT_NE(one, frames[1]);
    EXPECT_NE(zero, frames[0]);
  }
}

TEST(Pc1CipherTest, ACopyGoesOnFromTheSamePointOnItsOwn) {
  Pc1Cipher original("sixteen byte key");
  std::string head = "the first frame";
  original.encrypt(head);
  Pc1Cipher copy = original;
  std::string a = "the second frame";
  std::string b = a;
  original.encrypt(a);
  copy.encrypt(b);
  EXPECT_EQ(a, b);
  std::string c = "the third frame";
  original.encrypt(c);  // the copy stays where it was
  std::string d = "the third frame";
  copy.encrypt(d);
  EXPECT_EQ(c, d);
}

TEST(Pc1CipherTest, WrongKeyDoesNotRoundTrip) {
  const std::string plain = testdata::repetitiveText(2000);
  std::string data = plain;
  Pc1Cipher("sixteen byte key").encrypt(data);
  Pc1Cipher("sixteen byte kez").decrypt(data);
  EXPECT_NE(data, plain);
  // The plaintext feeds back into the key, so the damage does not stay in
  // the first bytes.
  EXPECT_NE(data.substr(1000), plain.substr(1000));
}

TEST(Pc1CipherTest, ShortKeysArePaddedWithZerosLongKeysCut) {
  const std::string plain = testdata::randomBytes(100);
  auto encrypted = [&](std::string_view key) {
    std::string data = plain;
    Pc1Cipher(key).encrypt(data);
    return data;
  };
  EXPECT_EQ(encrypted("short"), encrypted(std::string("short") + std::string(11, '\0')));
  EXPECT_EQ(encrypted("0123456789ABCDEFextra"), encrypted("0123456789ABCDEF"));
  EXPECT_NE(encrypted("0123456789ABCDEF"), encrypted("0123456789ABCDEG"));
}

TEST(Pc1FilterTest, EnciphersWithItsKeyAndNeverListsIt) {
  Pc1Filter sender("0123456789ABCDEF");
  EXPECT_EQ(sender.id(), "PC1");
  EXPECT_TRUE(sender.properties().empty());
  EXPECT_EQ(sender.processOutput("hello"), bytes({0x8b, 0xa5, 0xf3, 0x4d, 0xc5}));

  // The session key replaces the configured one and starts both keystreams.
  Pc1Filter receiver("configured key!!");
  sender.setKey("session key 1234");
  const std::string wire = sender.processOutput("session data");
  EXPECT_NE(receiver.processInput(wire), "session data");
  receiver.setKey("session key 1234");
  EXPECT_EQ(receiver.processInput(wire), "session data");
}

// Each direction has its own keystream: what one end sends does not move
// the keystream it receives with, however the frames interleave.
TEST(Pc1FilterTest, DirectionsRunOnApart) {
  Pc1Filter client("0123456789ABCDEF");
  Pc1Filter server("0123456789ABCDEF");
  const std::string request = "call EchoString";
  const std::string reply = "result";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(server.processInput(client.processOutput(request)), request) << round;
    EXPECT_EQ(server.processInput(client.processOutput(request)), request) << round;
    EXPECT_EQ(client.processInput(server.processOutput(reply)), reply) << round;
  }
}

}  // namespace
}  // namespace ostrel::rpc
