// Provider fetches and updates through the session object, and the packet
// form they travel in.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/text/Utf8.h"
#include "platform/rpc/Wire.h"
#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

// Round-trips samplePacket(6), which holds one column of each value kind and nulls in NAME at row
// 0 and row 5. The rows are compared with ASSERT, so the int64 check below only runs once every
// kind has come back as it was sent.
TEST(RpcPacketCodec, EveryValueKindKeepsItsKind) {
  const data::DataPacket packet = samplePacket(6);
  const data::DataPacket back = decodePacket(encodePacket(packet));
  EXPECT_EQ(back.fields, packet.fields);
  ASSERT_EQ(back.rows, packet.rows);
  // A small 64-bit value must not come back as a 32-bit one.
  data::DataPacket small;
  // The value 7 fits in 32 bits. The decoder must still keep it as int64 because the field is
  // BigInt, not pick the kind from the number's size.
  small.fields = {{"N", data::FieldType::BigInt, 8, 0, false}};
  small.rows = {{data::Value{std::int64_t{7}}}};
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(decodePacket(encodePacket(small)).rows[0][0]));
}

// A double without a fraction must travel as a double: it once went as an
// integer, so 2.0 came back as an Integer and 1e10 not at all.
TEST(RpcPacketCodec, DoublesKeepTheirKindAndBitsWhateverTheirValue) {
  // The list holds whole numbers, both zeros, 2^63 and 2^64 (just past the int64 and uint64
  // ranges), large magnitudes, infinity and NaN. Each of them is a value an integer path could
  // change or lose.
  const double doubles[] = {2.0,  0.0,    -0.0, -3.0, 1e10, 9223372036854775808.0, 18446744073709551616.0,
                            1e300, -1e300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  // Compares raw bits rather than values, so -0.0 is told apart from 0.0, and NaN, which never
  // equals itself, can still be checked.
  const auto bits = [](const data::Value& v) { return std::bit_cast<std::uint64_t>(std::get<double>(v)); };
  for (double d : doubles) {
    data::DataPacket packet;
    packet.fields = {{"W", data::FieldType::Double, 8, 0, false}};
    packet.rows = {{data::Value{d}}};
    const data::DataPacket back = decodePacket(encodePacket(packet));
    ASSERT_TRUE(std::holds_alternative<double>(back.rows.at(0).at(0))) << d;
    EXPECT_EQ(bits(back.rows[0][0]), bits(packet.rows[0][0])) << d;

    // The same value is sent again inside a delta, as the current side of an Insert row, because
    // deltas go through their own encoder and decoder.
    data::Delta delta;
    delta.fields = packet.fields;
    delta.rows.push_back({data::ChangeKind::Insert, {}, {data::Value{d}}, {}});
    const data::Delta deltaBack = decodeDelta(encodeDelta(delta));
    ASSERT_TRUE(std::holds_alternative<double>(deltaBack.rows.at(0).current.at(0))) << d;
    EXPECT_EQ(bits(deltaBack.rows[0].current[0]), bits(delta.rows[0].current[0])) << d;
  }
  // Inputs that showed it: a decoded double that did not survive its way
  // back (fuzz/corpus/fuzz_delta/integral-double, cut down, and
  // fuzz/corpus/fuzz_packet/integral-double).
  const std::string integralDelta("\x92\x91\x95\xa1W\x06\x08\x00\xc2\x91\x94\x00\x90\x91"
                              "\xcb\x42\x14\x00\x00\x00\x00\x00\x00\x90", 24);
  const data::Delta fromWire = decodeDelta(integralDelta);
  // Encoding the decoded input, decoding it and encoding again must give the same bytes as the
  // first encoding, so the form is stable after one pass.
  EXPECT_EQ(encodeDelta(decodeDelta(encodeDelta(fromWire))), encodeDelta(fromWire));
  EXPECT_EQ(std::get<double>(decodeDelta(encodeDelta(fromWire)).rows.at(0).current.at(0)), 21474836480.0);
  const std::string packet2("\x93\x91\x95\xa1W\x06\x08\x00\xc2\x01\x91\x91"
                            "\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 21);
  // A packet read from bytes, encoded and decoded once more must still hold a double in its only
  // cell.
  EXPECT_TRUE(std::holds_alternative<double>(decodePacket(encodePacket(decodePacket(packet2))).rows.at(0).at(0)));
}


// `utf8` is valid UTF-8, while `latin1` has bytes that are not. The second field's name is also
// not valid UTF-8.
TEST(RpcPacketCodec, TextOnTheWireIsUtf8AndOtherBytesGoAsBytes) {
  const std::string utf8 = "d\xC3\xA9j\xC3\xA0";
  const std::string latin1 = "d\xE9j\xE0";
  data::DataPacket packet;
  packet.fields = {{"T", data::FieldType::String, 10, 0, false},
                   {std::string("N\xE9"), data::FieldType::String, 10, 0, false}};
  packet.rows = {{data::Value(utf8), data::Value(latin1)}};
  const std::string encoded = encodePacket(packet);
  // No str in the encoded object is invalid UTF-8, so the `latin1` value and the field name cannot
  // have gone out as str unchanged.
  EXPECT_TRUE(everyStrIsUtf8(wire::parseObject(encoded).get()));
  const data::DataPacket back = decodePacket(encoded);
  // Text that is not UTF-8 keeps its bytes; a field name its characters
  // that are.
  EXPECT_EQ(back.rows, (std::vector<data::Row>{{data::Value(utf8), data::Value(data::Bytes{latin1})}}));
  // The name's one byte that is not UTF-8 becomes U+FFFD (EF BF BD), while the valid "N" stays.
  EXPECT_EQ(back.fields[1].name, "N\xEF\xBF\xBD");

  // A str value from a peer that is not UTF-8 reads as its bytes, and
  // goes back the same way.
  wire::StringBuffer buffer;
  wire::Packer p(buffer);
  // The non-UTF-8 text is packed by hand, as a peer would send it, and not through encodePacket.
  wire::packText(p, latin1);
  const data::Value value = unpackValue(wire::parseObject(buffer.data).get());
  EXPECT_EQ(value, data::Value(data::Bytes{latin1}));

  // Errors of an apply and text a method returns: U+FFFD for what is not
  // UTF-8.
  wire::StringBuffer replies;
  wire::Packer r(replies);
  // There are three elements because packApplyResult writes two objects and packResultArg one,
  // which is why the text argument is read back at index 2.
  r.pack_array(3);
  packApplyResult(r, data::ApplyResult{1, {"key '" + latin1 + "'"}});
  packResultArg(r, Arg::text(latin1));
  const msgpack::object_handle reply = wire::parseObject(replies.data);
  EXPECT_TRUE(everyStrIsUtf8(reply.get()));
  // Each of the two bytes that are not UTF-8 is replaced by its own U+FFFD, and the ASCII letters
  // between them stay.
  EXPECT_EQ(unpackArg(reply.get().via.array.ptr[2]).value.asText(), "d\xEF\xBF\xBDj\xEF\xBF\xBD");
}

TEST(RpcPacketCodec, RefusesRowsThatDoNotFitTheFields) {
  data::DataPacket packet = samplePacket(1);
  // Row 0 loses its last value and so has one fewer value than there are fields. The decoder must
  // refuse it rather than read past the row or pad it.
  packet.rows[0].pop_back();
  EXPECT_THROW(decodePacket(encodePacket(packet)), ProtocolError);
  // A one-byte input that forms no packet is refused too, with the same error type.
  EXPECT_THROW(decodePacket("\xc1"), ProtocolError);
}

// A packet travels column by column: [fields, row count, columns].
TEST(RpcPacketCodec, RefusesColumnsThatDoNotHoldTheRowCount) {
  // Builds the wire form by hand so that counts can be set which encodePacket would never write.
  // Every field is an Integer of size 4, and column f holds 0..length-1.
  const auto packed = [](int fields, std::int64_t count, const std::vector<int>& columnLengths) {
    wire::StringBuffer buffer;
    wire::Packer p(buffer);
    p.pack_array(3);
    p.pack_array(static_cast<std::uint32_t>(fields));
    for (int f = 0; f < fields; ++f) {
      p.pack_array(5);
      wire::packText(p, "F" + std::to_string(f));
      p.pack_int(static_cast<int>(data::FieldType::Integer));
      p.pack_int(4);
      p.pack_int(0);
      p.pack_false();
    }
    p.pack_int64(count);
    p.pack_array(static_cast<std::uint32_t>(columnLengths.size()));
    for (int length : columnLengths) {
      p.pack_array(static_cast<std::uint32_t>(length));
      for (int i = 0; i < length; ++i) p.pack_int(i);
    }
    return buffer.data;
  };
  // There are two columns of three values each: row r is {r, r}, so row 2 is {2, 2}.
  const data::DataPacket good = decodePacket(packed(2, 3, {3, 3}));
  ASSERT_EQ(good.rows.size(), 3u);
  EXPECT_EQ(good.rows[2], (data::Row{std::int32_t{2}, std::int32_t{2}}));
  struct Case {
    const char* what;
    int fields;
    std::int64_t count;
    std::vector<int> columns;
  } cases[] = {{"a short column", 2, 3, {3, 2}},
               {"a column too many", 1, 3, {3, 3}},
               {"a negative count", 1, -1, {0}},
               {"rows without fields", 0, 1000000000, {}},
               {"a count the columns lack", 2, 4, {3, 3}}};
  for (const Case& c : cases) EXPECT_THROW(decodePacket(packed(c.fields, c.count, c.columns)), ProtocolError) << c.what;
}

// Each test gets its own server, holding three sample rows with IDs 0, 1 and 2, and a client
// already logged in as the default user.
class RpcProvider : public ::testing::Test {
 protected:
  RpcProvider() {
    ts.state.items.packet = samplePacket(3);
    client = ts.connect();
  }
  TestServer ts;
  std::unique_ptr<Client> client;
};

TEST_F(RpcProvider, FetchReturnsTheRowsWithTheirColumns) {
  const data::DataPacket p = client->fetchProvider("Items");
  EXPECT_EQ(p.fields, ts.state.items.packet.fields);
  EXPECT_EQ(p.rows, ts.state.items.packet.rows);
}

TEST_F(RpcProvider, ABigPacketTravelsOverManyFrames) {
  // Thirty thousand rows make a packet large enough to need many frames. Both the row count and
  // the contents must survive the reassembly.
  ts.state.items.packet = samplePacket(30000);  // several MB of rows
  const data::DataPacket p = client->fetchProvider("Items");
  EXPECT_EQ(p.rows.size(), 30000u);
  EXPECT_EQ(p.rows, ts.state.items.packet.rows);
}

TEST_F(RpcProvider, AnUnknownProviderIsAnErrorAndTheSessionGoesOn) {
  try {
    // TestObject::fetchProvider throws for any name but "Items", and the message it builds
    // contains "not exported".
    client->fetchProvider("DataSetProviderLocal");
    ADD_FAILURE() << "fetched a provider that is not exported";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("not exported"), std::string::npos) << e.what();
  }
  // After two refused calls the same session still serves a valid fetch. A maxErrors of 0 does not
  // matter here because the name is refused first.
  EXPECT_THROW(client->applyUpdates("Nope", data::Delta{}, 0), RemoteError);
  EXPECT_EQ(client->fetchProvider("Items").rows.size(), 3u);
}

// Trace from keys {0,1,2}: the insert adds 10, giving {0,1,2,10}. Bad (-1) is refused. Modify
// changes NAME of key 1, and delete removes key 2, leaving {0,1,10}. So row 2 is the inserted one.
TEST_F(RpcProvider, ApplyUpdatesChangesRowsAndReportsErrors) {
  data::DataPacket packet = client->fetchProvider("Items");
  data::Delta delta;
  delta.fields = packet.fields;

  data::DeltaRow insert;
  insert.kind = data::ChangeKind::Insert;
  insert.current = packet.rows[0];
  insert.current[0] = std::int32_t{10};
  insert.current[1] = std::string("New title");

  data::DeltaRow modify;
  modify.kind = data::ChangeKind::Modify;
  modify.original = packet.rows[1];
  modify.current = packet.rows[1];
  modify.current[1] = std::string("Changed");
  // Only flagged columns are copied by the test object, so only NAME changes and the other values
  // of row 1 are left as they were.
  modify.changed.assign(packet.fields.size(), false);
  modify.changed[1] = true;

  data::DeltaRow remove;
  remove.kind = data::ChangeKind::Delete;
  remove.original = packet.rows[2];

  data::DeltaRow bad = insert;
  bad.current[0] = std::int32_t{-1};

  delta.rows = {insert, bad, modify, remove};
  // A maxErrors of -1 puts no limit on errors, so every row is tried even after the bad one.
  const data::ApplyResult result = client->applyUpdates("Items", delta, -1);
  EXPECT_EQ(result.errorCount, 1);
  EXPECT_EQ(result.errors, std::vector<std::string>{"Row -1 refused."});

  const data::DataPacket after = client->fetchProvider("Items");
  ASSERT_EQ(after.rows.size(), 3u);
  EXPECT_EQ(after.rows[1][1], data::Value{std::string("Changed")});
  EXPECT_EQ(after.rows[2][0], data::Value{std::int32_t{10}});
  EXPECT_EQ(after.rows[2][1], data::Value{std::string("New title")});
}

TEST_F(RpcProvider, MaxErrorsReachesTheProvider) {
  data::Delta delta;
  delta.fields = ts.state.items.packet.fields;
  data::DeltaRow bad;
  bad.kind = data::ChangeKind::Insert;
  bad.current = ts.state.items.packet.rows[0];
  bad.current[0] = std::int32_t{-5};
  data::DeltaRow good = bad;
  good.current[0] = std::int32_t{50};
  delta.rows = {bad, good};
  // With no error allowed, the provider stops after the first failure.
  EXPECT_EQ(client->applyUpdates("Items", delta, 0).errorCount, 1);
  EXPECT_EQ(client->fetchProvider("Items").rows.size(), 3u);
  EXPECT_EQ(client->applyUpdates("Items", delta, 1).errorCount, 1);
  EXPECT_EQ(client->fetchProvider("Items").rows.size(), 4u);
}

}  // namespace
}  // namespace ostrel::rpc::test
