// Remote calls: every parameter kind, out and in-out parameters, streams
// both ways, and the errors that end a request but not the session.

#include <gtest/gtest.h>

#include <limits>

#include "tests/platform/rpc/RpcTestSupport.h"
#include "tests/support/TempDir.h"

namespace ostrel::rpc::test {
namespace {

// Each test gets its own server and one client that is already logged in.
class RpcCall : public ::testing::Test {
 protected:
  RpcCall() : client(ts.connect()) {}
  TestServer ts;
  std::unique_ptr<Client> client;
};

TEST_F(RpcCall, ScalarKindsRoundTrip) {
  EXPECT_EQ(client->call("EchoString", {Arg::text("")}).result.asText(), "");
  EXPECT_EQ(client->call("EchoString", {Arg::text("Ünïcødé ✓")}).result.asText(), "Ünïcødé ✓");
  // Adding 1 to the smallest int32 checks the lower bound of the Integer kind without overflowing
  // it.
  EXPECT_EQ(client->call("AddIntegers", {Arg::integer(std::numeric_limits<std::int32_t>::min()),
                                         Arg::integer(1)})
                .result.asInteger(),
            std::numeric_limits<std::int32_t>::min() + 1);
  EXPECT_EQ(client->call("AddIntegers", {Arg::integer(-40), Arg::integer(-2)}).result.asInteger(), -42);
  EXPECT_TRUE(client->call("Negate", {Arg::boolean(false)}).result.asBoolean());
  EXPECT_FALSE(client->call("Negate", {Arg::boolean(true)}).result.asBoolean());
  // 4e12 does not fit in 32 bits, so the round trip shows that the Int64 kind keeps the full
  // width.
  EXPECT_EQ(client->call("Twice", {Arg::int64(4'000'000'000'000LL)}).result.asInt64(),
            8'000'000'000'000LL);
  EXPECT_EQ(client->call("Twice", {Arg::int64(-3)}).result.asInt64(), -6);
}

TEST_F(RpcCall, InOutParametersComeBackAndAMethodWithoutResultReturnsNone) {
  // Swap returns no result value; its in-out values come back in `outs`: "abc" comes back reversed
  // as "cba" and 41 comes back incremented to 42.
  const CallResult r =
      client->call("Swap", {Arg::text("abc"), Arg::integer(41), Arg::boolean(false)});
  EXPECT_EQ(r.result.kind(), Kind::None);
  ASSERT_EQ(r.outs.size(), 2u);
  EXPECT_EQ(r.outs[0].asText(), "cba");
  EXPECT_EQ(r.outs[1].asInteger(), 42);
}

TEST_F(RpcCall, StreamsOfBoundarySizesGoBothWays) {
  // The sizes are empty, a single byte, and values at or one either side of 1024 and 65536. Each
  // size is tested in three ways: a stream echoed back, a stream sent up, and a stream made by the
  // server.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                           std::size_t{1025}, std::size_t{65536}, std::size_t{65537}}) {
    const std::string bytes = patternBytes(size);
    const CallResult echoed = client->call("EchoStream", {Arg::bytes(bytes)});
    ASSERT_TRUE(echoed.hasStream);
    EXPECT_EQ(echoed.streamBytes, size);
    EXPECT_EQ(readAll(*echoed.result.asStream()), bytes) << size;
    EXPECT_EQ(client->call("StreamSize", {Arg::bytes(bytes)}).result.asInt64(),
              static_cast<std::int64_t>(size));
    const CallResult made = client->call("MakeBytes", {Arg::integer(static_cast<int>(size))});
    EXPECT_EQ(readAll(*made.result.asStream()), bytes) << size;
  }
}

TEST_F(RpcCall, NoStreamIsNotAnEmptyStream) {
  // A null stream is reported as -1, which keeps "no stream" apart from an empty stream of size 0.
  EXPECT_EQ(client->call("StreamSize", {Arg::stream(nullptr)}).result.asInt64(), -1);
  const CallResult r = client->call("DownloadFile", {Arg::text("missing.bin")});
  EXPECT_FALSE(r.hasStream);
  EXPECT_EQ(r.result.asStream(), nullptr);
  EXPECT_EQ(r.outs.at(0).asInt64(), 0);
}

TEST_F(RpcCall, TenMegabyteFilesUploadThroughASpoolFileAndDownloadIntoAFile) {
  ostrel::test::TempDir dir("rpc-call");
  // DownloadFile reads from `downloadDir`, so pointing it at the temporary folder lets the server
  // find big.bin.
  ts.state.downloadDir = dir.dir();
  const std::string bytes = patternBytes(10u << 20);
  ostrel::test::writeFile(dir.path() / "big.bin", bytes);

  // Upload from a file: beyond 4 MB the server keeps it on disk.
  EXPECT_EQ(client->call("StreamSize", {Arg::file(dir.path() / "big.bin")}).result.asInt64(),
            static_cast<std::int64_t>(bytes.size()));

  // download writes the returned stream into copy.bin, and `streamBytes` counts what arrived.
  const CallResult r = client->download("DownloadFile", {Arg::text("big.bin")}, dir.path() / "copy.bin");
  EXPECT_EQ(r.outs.at(0).asInt64(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(r.streamBytes, bytes.size());
  EXPECT_EQ(ostrel::test::readFile(dir.path() / "copy.bin"), bytes);

  const CallResult echoed = client->call("EchoStream", {Arg::file(dir.path() / "big.bin")});
  EXPECT_EQ(readAll(*echoed.result.asStream()), bytes);
}

TEST_F(RpcCall, RefusedCallsGetAClearErrorAndTheSessionGoesOn) {
  struct Case {
    std::string method;
    std::vector<Arg> args;
    std::string expected;
  };
  const Case cases[] = {
      {"NoSuchMethod", {}, "Unknown method \"NoSuchMethod\""},
      {"AddIntegers", {Arg::integer(1)}, "takes 2 argument(s), but 1 were sent"},
      {"AddIntegers", {Arg::integer(1), Arg::text("2")}, "argument 2 must be Integer, not Text"},
      {"Twice", {Arg::integer(2)}, "must be Int64, not Integer"},
      {"StreamSize", {Arg::text("not a stream")}, "must be Stream, not Text"},
      // Streams sent to a method that does not take them are read past.
      {"EchoString", {Arg::bytes(patternBytes(100000))}, "must be Text, not Stream"},
      {"Fail", {Arg::text("the shelf is empty")}, "the shelf is empty"},
  };
  for (const auto& c : cases) {
    try {
      client->call(c.method, c.args);
      ADD_FAILURE() << c.method << " did not fail";
    } catch (const RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    // The successful echo after each refusal shows that the refusal ended only that request.
    EXPECT_EQ(client->call("EchoString", {Arg::text("after " + c.method)}).result.asText(),
              "after " + c.method);
  }
}

TEST_F(RpcCall, AuthoriseHookCanRefuseARequest) {
  // The test server refuses the request name "Forbidden"; a method of
  // that name is unknown first, so ask for a provider of that name.
  try {
    client->fetchProvider("Forbidden");
    ADD_FAILURE() << "fetch was not refused";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("Not authorised"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client->call("EchoString", {Arg::text("x")}).result.asText(), "x");
}

TEST_F(RpcCall, OneSessionObjectServesEveryCallOfItsSession) {
  // Session objects are created lazily, so none exists until the first call.
  EXPECT_EQ(ts.state.objectsAlive.load(), 0);  // not before the first call
  EXPECT_EQ(client->call("CountCalls", {}).result.asInteger(), 1);
  EXPECT_EQ(client->call("CountCalls", {}).result.asInteger(), 2);
  auto other = ts.connect();
  EXPECT_EQ(other->call("CountCalls", {}).result.asInteger(), 1);
  EXPECT_EQ(ts.state.objectsAlive.load(), 2);
  other.reset();
  // Resetting `other` ends its session; waiting for destroy-object makes sure that its object is
  // gone before `client` checks that its own count went on to 3.
  ASSERT_TRUE(ts.state.events.waitFor("destroy-object"));
  EXPECT_EQ(client->call("CountCalls", {}).result.asInteger(), 3);
}

TEST_F(RpcCall, AnUploadWhoseSourceFailsIsAbortedAndTheSessionGoesOn) {
  // The source yields up to 1000 bytes of 'x' per read and throws once 200000 bytes have gone out;
  // the RemoteError below carries the text of that exception.
  class FailingSource : public ByteSource {
   public:
    std::size_t read(char* data, std::size_t size) override {
      if (sent_ >= 200000) throw std::runtime_error("disk read error");
      const std::size_t n = std::min<std::size_t>(size, 1000);
      std::memset(data, 'x', n);
      sent_ += n;
      return n;
    }

   private:
    std::size_t sent_ = 0;
  };
  try {
    client->call("StreamSize", {Arg::stream(std::make_shared<FailingSource>())});
    ADD_FAILURE() << "a failed upload was accepted";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("disk read error"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client->call("EchoString", {Arg::text("x")}).result.asText(), "x");
}

TEST(RpcRegistry, RefusesDuplicateNamesAndStreamOutParameters) {
  MethodRegistry r;
  auto none = [](SessionObject&, CallArgs&) { return Arg(); };
  r.add("A", {}, Kind::None, none);
  // A repeated name throws, and so does a Stream out parameter; neither failed add is kept, so
  // `names()` still lists only "A".
  EXPECT_THROW(r.add("A", {}, Kind::None, none), RpcError);
  EXPECT_THROW(r.add("B", {out(Kind::Stream)}, Kind::None, none), RpcError);
  EXPECT_EQ(r.names(), std::vector<std::string>{"A"});
}

TEST(RpcStreams, SpoolMovesToDiskPastItsLimitAndReadsBackWhole) {
  ostrel::test::TempDir dir("rpc-spool");
  // A limit of 1000 bytes: the first 600 stay in memory, and the next 4400 push the total past the
  // limit and onto disk.
  SpooledStream spool(1000, dir.path());
  const std::string bytes = patternBytes(5000);
  spool.write(bytes.data(), 600);
  EXPECT_FALSE(spool.onDisk());
  spool.write(bytes.data() + 600, bytes.size() - 600);
  EXPECT_TRUE(spool.onDisk());
  EXPECT_EQ(readAll(spool), bytes);
  // rewind lets the whole content, from memory and from disk, be read a second time.
  spool.rewind();
  EXPECT_EQ(readAll(spool), bytes);
  // The temporary file has no name in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RpcStreams, SpoolingNeverTakesTheFreeSpaceItMustLeave) {
  ostrel::test::TempDir dir("rpc-spool-reserve");
  const std::uint64_t free = std::filesystem::space(dir.path()).available;
  // Memory takes what fits there; the disk refuses.
  SpooledStream spool(1000, dir.path(), free + (1ull << 30));
  const std::string bytes = patternBytes(5000);
  spool.write(bytes.data(), 600);
  EXPECT_THROW(spool.write(bytes.data(), bytes.size()), std::runtime_error);
  // Leaving nothing free is no limit.
  SpooledStream unlimited(1000, dir.path(), 0);
  unlimited.write(bytes.data(), bytes.size());
  unlimited.write(bytes.data(), bytes.size());
  EXPECT_EQ(unlimited.size(), 2 * bytes.size());
}

}  // namespace
}  // namespace ostrel::rpc::test
