// Writes the seed corpus of every fuzz target: small valid inputs made with
// the real encoders, one folder per target below the folder given
// (fuzz/corpus in the tree). Run it again after a wire format changes:
//   build-fuzz/fuzz/fuzz_make_corpus fuzz/corpus

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/ClientSqlCases.h"
#include "fuzz/FuzzServer.h"
#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/filters/RsaKeyPair.h"
#include "platform/text/TextEncoding.h"
#include "platform/zip/ZipArchive.h"
#include "server/methods/RemoteMethods.h"

namespace {

namespace stdfs = std::filesystem;
namespace rpc = ostrel::rpc;
namespace data = ostrel::data;
namespace wire = ostrel::rpc::wire;
using rpc::Arg;

// Set by main from its argument before any seed is written; each seed goes to root/target/name.
stdfs::path root;

// Creates the target's folder when needed and replaces any file of the same name, so a new run
// overwrites older seeds.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const stdfs::path folder = root / target;
  stdfs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same layout splitFrames reads: a 4-byte big-endian length, then the body. For example, a
// 300-byte body gets the header bytes 00 00 01 2C.
std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// A four-element greeting: tag, protocol name, version and the descriptions of filters built with
// the fuzz server's settings. The version defaults to the current one; the old-version seed passes
// 2.
std::string hello(const std::vector<std::string>& filterIds, std::int64_t version = wire::kProtocolVersion) {
  wire::MessageWriter w;
  auto& p = w.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(version);
  rpc::packFilterDescriptions(p, rpc::describeFilters(rpc::makeFilters(filterIds, ostrel::fuzz::fuzzFilterSettings())));
  return w.take();
}

// The check text, then an array of two name/value pairs that the server reads as connect
// properties.
std::string connectMessage() {
  wire::MessageWriter w;
  auto& p = w.begin("connect", 3);
  wire::packText(p, wire::kCheckText);
  p.pack_array(2);
  p.pack_array(2);
  wire::packText(p, "DSAuthenticationUser");
  wire::packText(p, "01admin");
  p.pack_array(2);
  wire::packText(p, "UniqueId");
  wire::packText(p, "acme");
  return w.take();
}

// One packed Arg per argument given. The Sum seeds pass three values for the four parameters
// fuzzMethods declares, leaving out its out parameter.
std::string call(const std::string& method, const std::vector<Arg>& args) {
  wire::MessageWriter w;
  auto& p = w.begin("call", 3);
  wire::packText(p, method);
  p.pack_array(static_cast<std::uint32_t>(args.size()));
  for (const Arg& a : args) rpc::packArg(p, a);
  return w.take();
}

// A message holding only its tag, such as bye, end or ok.
std::string tagged(const std::string& tag) {
  wire::MessageWriter w;
  w.begin(tag, 1);
  return w.take();
}

std::string withText(const std::string& tag, const std::string& text) {
  wire::MessageWriter w;
  wire::packText(w.begin(tag, 2), text);
  return w.take();
}

std::string chunk(const std::string& bytes) {
  wire::MessageWriter w;
  wire::packBytes(w.begin("chunk", 2), bytes);
  return w.take();
}

// One column of each field type. The first row fills every column; the second holds nulls, an
// empty string, false and negative zero, so edge values reach the encoders. Both rows give ten
// values in field order.
data::DataPacket samplePacket() {
  data::DataPacket packet;
  packet.fields = {{"ID", data::FieldType::Integer, 4, 0, true},     {"BIG", data::FieldType::BigInt, 8, 0, false},
                   {"PRICE", data::FieldType::Numeric, 18, -2, false}, {"NAME", data::FieldType::String, 40, 0, false},
                   {"BORN", data::FieldType::Date, 4, 0, false},        {"AT", data::FieldType::Timestamp, 8, 0, false},
                   {"PIC", data::FieldType::Blob, 0, 0, false},         {"OK", data::FieldType::Boolean, 1, 0, false},
                   {"W", data::FieldType::Double, 8, 0, false},         {"T", data::FieldType::Time, 4, 0, false}};
  packet.rows.push_back({std::int32_t{1}, std::int64_t{1} << 40, data::Numeric{1999, -2}, std::string("Tom"),
                         data::Date{1990, 5, 17}, data::Timestamp{{2024, 2, 29}, {23, 59, 58, 9999}},
                         data::Bytes{std::string("\x89PNG", 4)}, true, 2.5, data::Time{12, 0, 1, 5}});
  packet.rows.push_back({std::int32_t{-2}, data::Null{}, data::Null{}, std::string(""), data::Null{}, data::Null{},
                         data::Null{}, false, -0.0, data::Null{}});
  return packet;
}

// An insert, a modify and a delete. The modify marks only field 3 as changed, with one flag per
// field.
data::Delta sampleDelta() {
  const data::DataPacket packet = samplePacket();
  data::Delta delta;
  delta.fields = packet.fields;
  delta.rows.push_back({data::ChangeKind::Insert, {}, packet.rows[0], {}});
  data::DeltaRow modify{data::ChangeKind::Modify, packet.rows[1], packet.rows[0], {}};
  modify.changed.assign(packet.fields.size(), false);
  modify.changed[3] = true;
  delta.rows.push_back(modify);
  delta.rows.push_back({data::ChangeKind::Delete, packet.rows[1], {}, {}});
  return delta;
}

// Bodies through `filters` in send order, as a peer sends them.
std::string sent(rpc::FilterList& filters, std::string body) {
  // Each filter's processOutput runs in turn over the body, in the order inSendOrder gave.
  for (auto& f : filters) body = f->processOutput(std::move(body));
  return body;
}

// The first byte i selects list i, which is what HandshakeFuzzer's data[0] % size picks. A
// greeting frame then follows.
void handshakeSeeds() {
  const std::vector<std::string> requests = {call("EchoText", {Arg::text("hello")}),
                                             call("Sum", {Arg::integer(3), Arg::int64(1ll << 40), Arg::boolean(true)}),
                                             tagged("bye")};
  const auto& lists = ostrel::fuzz::fuzzFilterLists();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::string stream(1, static_cast<char>(i));
    stream += frame(hello(lists[i]));
    rpc::FilterList filters = rpc::inSendOrder(rpc::makeFilters(lists[i], ostrel::fuzz::fuzzFilterSettings()));
    if (rpc::hasFilter(filters, "RSA")) {
      // The server's key is made afresh in each process: this session key
      // cannot decrypt, but the message has the right form.
      wire::MessageWriter w;
      wire::packBytes(w.begin("key", 2), std::string(128, '\x5a'));
      stream += frame(w.take());
    } else {
      // Without RSA, the connect message and each request pass through the same filters the server
      // expects, so these seeds reach the login and the calls.
      stream += frame(sent(filters, connectMessage()));
      for (const auto& r : requests) stream += frame(sent(filters, r));
    }
    put("fuzz_handshake", "filters-" + std::to_string(i), stream);
  }
  // First byte 0 selects the empty filter list. The three seeds send an older version, a greeting
  // offering PC1 to a server with no filters, and a bye in place of a greeting.
  put("fuzz_handshake", "old-version", std::string(1, '\0') + frame(hello({}, 2)));
  put("fuzz_handshake", "other-filters", std::string(1, '\0') + frame(hello({"PC1"})));
  put("fuzz_handshake", "not-a-greeting", std::string(1, '\0') + frame(withText("bye", "x")));
}

// Each run is the sequence of requests of one session after login. The apply header ends with the
// encoded delta's size in bytes; the delta itself follows as one chunk and an end.
std::vector<std::vector<std::string>> requestRuns() {
  const std::string delta = rpc::encodeDelta(sampleDelta());
  wire::MessageWriter apply;
  auto& p = apply.begin("apply", 4);
  wire::packText(p, "Items");
  p.pack_int32(-1);
  p.pack_uint64(delta.size());
  return {
      {call("EchoText", {Arg::text("hello")})},
      {call("Sum", {Arg::integer(3), Arg::int64(1ll << 40), Arg::boolean(true)})},
      {call("EchoStream", {Arg::bytes("abc")}), chunk("abc"), tagged("end")},
      {withText("fetch", "Items")},
      {apply.take(), chunk(delta), tagged("end"), tagged("bye")},
  };
}

// The first byte f names the filter. Bodies are framed unfiltered except for f == 2, where they
// are compressed.
void serverFrameSeeds() {
  const auto runs = requestRuns();
  const char* const ids[] = {"PC1", "RSA", "ZLibCompression"};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // Made anew for each run, so no run's bodies go through a filter another run has already
      // used.
      rpc::FilterList zlib = rpc::makeFilters({"ZLibCompression"}, ostrel::fuzz::fuzzFilterSettings());
      std::string stream(1, static_cast<char>(f));
      for (const std::string& body : runs[r]) stream += frame(f == 2 ? zlib[0]->processOutput(body) : body);
      put("fuzz_server_frames", std::string(ids[f]) + "-" + std::to_string(r), stream);
    }
  }
}

// Each reply set answers one kind of request: a result with a text return and one out value, a
// result whose stream return follows as a chunk and end, a fetch sent as batch size, packet chunk,
// end and fetched, and an applied result.
void clientFrameSeeds() {
  const std::string packet = rpc::encodePacket(samplePacket());
  std::vector<std::vector<std::string>> replies(4);
  {
    wire::MessageWriter w;
    auto& p = w.begin("result", 3);
    rpc::packArg(p, Arg::text("x"));
    p.pack_array(1);
    rpc::packArg(p, Arg::integer(7));
    replies[0] = {w.take()};
  }
  {
    wire::MessageWriter w;
    auto& p = w.begin("result", 3);
    rpc::packArg(p, Arg::bytes("abc"));
    p.pack_array(0);
    replies[1] = {w.take(), chunk("abc"), tagged("end")};
  }
  {
    wire::MessageWriter batch;
    batch.begin("batch", 2).pack_uint64(packet.size());
    wire::MessageWriter fetched;
    fetched.begin("fetched", 2).pack_uint64(2);
    replies[2] = {batch.take(), chunk(packet), tagged("end"), fetched.take()};
  }
  {
    wire::MessageWriter w;
    rpc::packApplyResult(w.begin("applied", 3), data::ApplyResult{1, {"Row 1: no such row"}, {}, false});
    replies[3] = {w.take()};
  }
  const char* const ids[] = {"PC1", "RSA", "ZLibCompression"};
  for (int f = 0; f < 3; ++f) {
    wire::MessageWriter welcome;
    auto& p = welcome.begin("welcome", 2);
    if (f == 1) {
      wire::packBytes(p, rpc::RsaKeyPair::global()->publicKeyDer());
    } else {
      p.pack_nil();
    }
    // The welcome and ok frames are never compressed; only the messages after them go through the
    // filter. For f == 1 the welcome carries this process's public key in DER form.
    const std::string start = frame(welcome.take()) + frame(tagged("ok"));
    for (int r = 0; r < 4; ++r) {
      rpc::FilterList zlib = rpc::makeFilters({"ZLibCompression"}, ostrel::fuzz::fuzzFilterSettings());
      auto filtered = [&](const std::string& body) { return frame(f == 2 ? zlib[0]->processOutput(body) : body); };
      // Two leading bytes: the filter index, then the reply set index.
      std::string stream{static_cast<char>(f), static_cast<char>(r)};
      stream += start + filtered(withText("connected", "S1"));
      for (const std::string& body : replies[static_cast<std::size_t>(r)]) stream += filtered(body);
      put("fuzz_client_frames", std::string(ids[f]) + "-" + std::to_string(r), stream);
    }
    // Second byte 0, followed at once by an error message in place of a welcome.
    put("fuzz_client_frames", std::string(ids[f]) + "-refused",
        std::string{static_cast<char>(f), 0} + frame(withText("error", "The server is full.")));
  }
}

// First byte f + 3 * side, so 0 to 2 are server seeds and 3 to 5 client seeds. Each input holds
// two outputs of one filter separated by "\n--\n": a long repetitive text, then "short". The
// second comes from the same filter object, so any state kept between messages shows in it.
void filterSeeds() {
  const std::string text = call("EchoText", {Arg::text(std::string(200, 'a') + "bcdefgh")});
  const char* const ids[] = {"PC1", "RSA", "ZLibCompression"};
  for (int f = 0; f < 3; ++f) {
    for (int side = 0; side < 2; ++side) {
      rpc::FilterList filters = rpc::makeFilters({ids[f]}, ostrel::fuzz::fuzzFilterSettings());
      const std::string first = filters[0]->processOutput(text);
      const std::string second = filters[0]->processOutput("short");
      put("fuzz_filters", std::string(ids[f]) + (side == 0 ? "-server" : "-client"),
          std::string(1, static_cast<char>(f + 3 * side)) + first + "\n--\n" + second);
    }
  }
}

// One seed per distinct sequence of sent parameter kinds, with kind names joined as the key.
// emplace keeps the first method met for each sequence. For example, a Text, Integer list gets
// "lib.fdb" and 1; any kind not listed gets the bytes "abc".
void argSeeds() {
  rpc::MethodRegistry registry;
  ostrel::methods::RegisterServerMethods(registry);
  // One call for each parameter list among the server's methods.
  std::map<std::string, std::string> bySignature;
  for (const std::string& name : registry.names()) {
    const rpc::MethodDef* m = registry.find(name);
    std::string signature;
    std::vector<Arg> args;
    for (const rpc::Param& p : m->params) {
      if (!p.sent()) continue;
      signature += rpc::kindName(p.kind);
      switch (p.kind) {
        case rpc::Kind::Text: args.push_back(Arg::text("lib.fdb")); break;
        case rpc::Kind::Integer: args.push_back(Arg::integer(1)); break;
        case rpc::Kind::Boolean: args.push_back(Arg::boolean(true)); break;
        case rpc::Kind::Int64: args.push_back(Arg::int64(-1)); break;
        default: args.push_back(Arg::bytes("abc")); break;
      }
    }
    bySignature.emplace(signature, call(name, args));
  }
  int i = 0;
  // Files are numbered by their position in the map, which orders them by signature.
  for (const auto& [signature, bytes] : bySignature) put("fuzz_args", "call-" + std::to_string(i++), bytes);
}

// Mixes CRLF, LF and bare CR line ends with a non-ASCII letter, an empty value and a comment line.
// The same lines are then encoded three more ways.
void textSeeds() {
  const std::string lines = "[Options]\r\nPort=930\nName=Bücherei\rEmpty=\r\n; comment\r\n";
  using ostrel::text::TextEncoding;
  using ostrel::text::encodeText;
  put("fuzz_text", "utf8", lines);
  put("fuzz_text", "utf8-bom", encodeText(lines, TextEncoding::Utf8Bom));
  put("fuzz_text", "utf16le", encodeText(lines, TextEncoding::Utf16Le));
  put("fuzz_text", "utf16be", encodeText(lines, TextEncoding::Utf16Be));
}

void iniSeeds() {
  using ostrel::text::TextEncoding;
  using ostrel::text::encodeText;
  const std::string options =
      "[Server]\r\nPort=930\r\nFilters = PC1,RSA\r\n\r\n[Backup]\r\n; nightly\r\nHour=23\r\nKeep=true\r\n";
  // The second Database line, with blanks around its key, is the case IniFileFuzzer's rewrite
  // check must reduce to one line.
  const std::string connection =
      "[library.fdb]\r\nDriverName=Firebird\r\nDatabase=/srv/ostrel/db/library.fdb\r\nUser_Name=sysdba\r\n"
      "SQLDialect=3\r\n Database = /old/second.fdb\r\n";
  put("fuzz_ini", "options", options);
  put("fuzz_ini", "options-utf16", encodeText(options, TextEncoding::Utf16Le));
  put("fuzz_ini", "connection", connection);
  put("fuzz_ini", "connection-bom", encodeText(connection, TextEncoding::Utf8Bom));
}

void requestFileSeeds() {
  put("fuzz_request_file", "requests",
      "[db3.fdb]\r\nBackup=y\r\nRestore=n\r\nDataRestore=n\r\nRestoreFrom=\r\n"
      "[data]\r\nDataRestore=y\r\nRestoreFrom=data_2024.zip\r\n"
      "[acme/db3.fdb]\r\nRestore=y\r\nRestoreFrom=db3_2024.fdb\r\n[acme/data]\r\nBackup=y\r\n");
  // A parent-folder section, a nested path, blanks inside the brackets and a lower-case key.
  put("fuzz_request_file", "odd", "[../x]\nBackup=y\n[a/b/c]\nBackup=y\n[ db.fdb ]\nbackup = y\n");
}

// A real archive is built from two files in a temporary folder, which is then removed. First byte
// 0 marks an archive; first byte 1 marks a newline-separated list of names.
void zipSeeds() {
  const stdfs::path work = stdfs::temp_directory_path() / ("ostrel-make-corpus-" + std::to_string(::getpid()));
  stdfs::create_directories(work / "src" / "sub");
  std::ofstream(work / "src" / "a.txt") << "alpha";
  std::ofstream(work / "src" / "sub" / "b.css") << "body{}";
  ostrel::zip::writeZip(work / "data.zip", ostrel::zip::folderSources(work / "src"));
  std::ifstream in(work / "data.zip", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  stdfs::remove_all(work);
  put("fuzz_zip_names", "archive", std::string(1, '\0') + archive);
  put("fuzz_zip_names", "names", std::string(1, '\1') + "a.txt\nsub/b.css\nsub/deeper/\nview\\LIBRARY\\style.css");
  // Parent-folder, absolute, drive-letter and climbing names.
  put("fuzz_zip_names", "hostile-names", std::string(1, '\1') + "../up.txt\n/abs.txt\nC:\\pics\\4711.jpg\na/../../b");
}

// Every method with a COMMIT, and every seed statement once, the methods
// taken in turn: each input runs for real, so the corpus stays small.
void clientSqlSeeds() {
  // The first byte is the method index: one COMMIT seed per method, and statement i goes to method
  // i modulo the method count.
  const auto& methods = ostrel::fuzz::clientSqlMethods();
  for (std::size_t m = 0; m < methods.size(); ++m)
    put("fuzz_client_sql", "commit-" + std::to_string(m), std::string(1, static_cast<char>(m)) + "COMMIT");
  const auto& seeds = ostrel::fuzz::clientSqlSeeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const char method = static_cast<char>(i % methods.size());
    put("fuzz_client_sql", "statement-" + std::to_string(i), std::string(1, method) + seeds[i]);
  }
}

}  // namespace

// Exactly one argument is needed; otherwise usage is printed and 2 returned. root must be set
// before any seed function runs.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  handshakeSeeds();
  serverFrameSeeds();
  clientFrameSeeds();
  filterSeeds();
  argSeeds();
  // The delta and packet targets get the encoders' output with no leading selector byte, plus an
  // empty delta and an empty packet.
  put("fuzz_delta", "delta", rpc::encodeDelta(sampleDelta()));
  put("fuzz_delta", "empty", rpc::encodeDelta(data::Delta{}));
  put("fuzz_packet", "packet", rpc::encodePacket(samplePacket()));
  put("fuzz_packet", "empty", rpc::encodePacket(data::DataPacket{}));
  textSeeds();
  iniSeeds();
  requestFileSeeds();
  zipSeeds();
  clientSqlSeeds();
  return 0;
}
