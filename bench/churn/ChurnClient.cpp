/*
 * Runs churn clients against a server: each thread drives a Loop that connects, makes one session
 * of remote calls, then either closes cleanly or cuts the socket mid-call by throwing
 * DropConnection from a sink, source or batch handler, and repeats until the plan's end time.
 * Every outcome lands in that thread's own ChurnTally, so no locking is needed. runChurnClients
 * gives each thread a seed and a tally, joins them and sums them with add. writeTo and readFrom
 * carry a tally between processes as text lines, and eachCounter fixes the counter names and their
 * order for both.
 */
#include "bench/churn/ChurnClient.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "bench/churn/ChurnFolder.h"
#include "platform/rpc/RpcError.h"

namespace ostrel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Thrown from a batch handler, a sink or a source to close the socket in
// the middle of a call. Not a std::exception, so that the transport does
// not take it for a failed sink or source (which it would report to the
// server and read past) but lets it through; the client then drops its
// connection at once.
struct DropConnection {};

// Throws on the first write, so a download is cut at the first body bytes that reach the sink.
class DroppingSink : public rpc::ByteSink {
 public:
  void write(const char*, std::size_t) override { throw DropConnection{}; }
};

// Announces `size` bytes and breaks off after the first `breakAfter`.
class DroppingSource : public rpc::ByteSource {
 public:
  DroppingSource(std::uint64_t size, std::uint64_t breakAfter) : size_(size), breakAfter_(breakAfter) {}
  // Hands out 'u' bytes until breakAfter_ is reached, and throws on the read after that. With
  // breakAfter_ 5 MB and 64 KB reads, 80 full reads pass and the 81st throws; if a request
  // straddles the limit, min returns only the remainder. size() still announces the larger size_.
  std::size_t read(char* data, std::size_t size) override {
    if (sent_ >= breakAfter_) throw DropConnection{};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, breakAfter_ - sent_));
    std::fill(data, data + n, 'u');
    sent_ += n;
    return n;
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  std::uint64_t size_, breakAfter_, sent_ = 0;
};

class CountingSink : public rpc::ByteSink {
 public:
  void write(const char*, std::size_t size) override { bytes += size; }
  std::uint64_t bytes = 0;
};

enum class Refusal { LoginSlots, Full, Throttle, Busy, BadLogin, Other };

// Checks substrings in a fixed order and returns the first match, case-sensitively. Both throttle
// texts map to Throttle, and any unmatched text is Other.
Refusal classify(const std::string& text) {
  if (text.find("logging in at once") != std::string::npos) return Refusal::LoginSlots;
  if (text.find("server is full") != std::string::npos) return Refusal::Full;
  if (text.find("too many failed logins") != std::string::npos) return Refusal::Throttle;
  if (text.find("too many logins from this address") != std::string::npos) return Refusal::Throttle;
  if (text.find("the server closed the session") != std::string::npos) return Refusal::Busy;
  if (text.find("user name or password") != std::string::npos) return Refusal::BadLogin;
  return Refusal::Other;
}

void note(ChurnTally& tally, const std::string& problem) {
  // Keys are cut to 200 characters, so texts that differ only past that point share one count.
  ++tally.problems[problem.substr(0, 200)];
}

class Loop {
 public:
  Loop(const ChurnPlan& plan, unsigned seed, ChurnTally& tally) : plan_(plan), random_(seed), tally_(tally) {
    login_ = plan.login;
    // The seed picks the source address round-robin: seed 7 with 3 addresses uses index 1, so
    // consecutive seeds spread evenly.
    if (!plan.sourceAddresses.empty()) login_.localAddress = plan.sourceAddresses[seed % plan.sourceAddresses.size()];
  }

  void run() {
    // The deadline is checked only between sessions, so a session begun just before the end runs
    // to completion. A failed connect has already paused, so continue simply retries with a fresh
    // Client.
    while (Clock::now() < plan_.end) {
      rpc::Client client;
      if (!connect(client)) continue;
      try {
        session(client);
      } catch (const DropConnection&) {
        // counted where it was thrown
      } catch (const rpc::RemoteError& e) {
        // Listed before std::exception, so a failed remote method counts as remoteErrors rather
        // than brokenSessions.
        ++tally_.remoteErrors;
        note(tally_, std::string("call failed: ") + e.what());
      } catch (const std::exception& e) {
        ++tally_.brokenSessions;
        note(tally_, std::string("session broken: ") + e.what());
      }
    }
  }

 private:
  // Both bounds are inclusive. Each call builds a fresh distribution; all state lives in random_.
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  void pause(int lowMs, int highMs) { std::this_thread::sleep_for(std::chrono::milliseconds(between(lowMs, highMs))); }

  // On success, records the session name so the server's session log can be checked against it
  // later. On refusal, the pause depends on the reason: 20–100 ms for login slots, 50–200 ms when
  // full, and 200–500 ms otherwise. Only BadLogin and Other keep their text.
  bool connect(rpc::Client& client) {
    try {
      client.connect(login_);
      ++tally_.sessions;
      tally_.sessionIds.push_back(client.sessionName());
      return true;
    } catch (const rpc::ConnectRefused& e) {
      switch (classify(e.what())) {
        case Refusal::LoginSlots: ++tally_.refusedLoginSlots; pause(20, 100); break;
        case Refusal::Full: ++tally_.refusedFull; pause(50, 200); break;
        case Refusal::Throttle: ++tally_.refusedThrottle; pause(200, 500); break;
        case Refusal::Busy: ++tally_.refusedBusy; pause(200, 500); break;
        case Refusal::BadLogin: ++tally_.refusedBadLogin; note(tally_, e.what()); pause(200, 500); break;
        case Refusal::Other: ++tally_.refusedOther; note(tally_, std::string("refused: ") + e.what()); pause(200, 500); break;
      }
    } catch (const std::exception& e) {
      ++tally_.connectFailures;
      note(tally_, std::string("connect failed: ") + e.what());
      pause(200, 500);
    }
    return false;
  }

  // Records a mismatch without throwing, so the session goes on.
  void expect(bool right, const char* what) {
    if (right) return;
    ++tally_.wrongAnswers;
    note(tally_, std::string("wrong answer: ") + what);
  }

  // Counters are raised only after a call returns, so a call that throws is never counted in
  // calls.
  void session(rpc::Client& client) {
    const std::string text = "churn " + std::to_string(between(0, 1 << 30));
    expect(client.call("EchoString", {rpc::Arg::text(text)}).result.asText() == text, "EchoString");
    ++tally_.calls;
    expect(client.call("GetMainStats", {}).outs.size() == 5, "GetMainStats");
    ++tally_.calls;
    pause(0, 20);
    // With fetchRows 500, picks 1 to 500 rows, and the fetch must return exactly that many.
    const int rows = between(1, plan_.fetchRows);
    client.call("ExecSQL", {rpc::Arg::text("SELECT IDNO, TITLE, AUTHOR, SUMMARY FROM LIBRARY ROWS " +
                                           std::to_string(rows))});
    const std::uint64_t fetched = client.fetchProvider("DataSetProvider1", [](data::DataPacket&) {});
    expect(fetched == static_cast<std::uint64_t>(rows), "fetch row count");
    tally_.rows += fetched;
    tally_.calls += 2;
    pause(0, 20);

    // A coin flip: one half of sessions end cleanly here, the other half end with a drop.
    if (between(0, 1) == 0) {
      CountingSink sink;
      const rpc::CallResult r = client.call("ExecDownloadDataFile", {rpc::Arg::text(kSmallFile)}, &sink);
      // Both the streamed byte count and the first out value must equal the planned small file
      // size.
      expect(sink.bytes == plan_.smallFileBytes && !r.outs.empty() && r.outs[0].asInt64() ==
                 static_cast<std::int64_t>(plan_.smallFileBytes), "download size");
      tally_.bytes += sink.bytes;
      ++tally_.calls;
      const std::string upload(4096, 'c');
      // Names cycle through 64 files, churn-up-0 to churn-up-63, so repeated uploads overwrite a
      // bounded set.
      expect(client.call("ExecUploadDataFile", {rpc::Arg::text("churn-up-" + std::to_string(between(0, 63)) + ".txt"),
                                                rpc::Arg::bytes(upload)}).result.asBoolean(), "upload");
      ++tally_.calls;
      client.close();
      ++tally_.cleanEnds;
      return;
    }

    // Each drop kind has a one-in-three chance. Its counter is raised before the call, because the
    // DropConnection that follows skips everything after it.
    switch (between(0, 2)) {
      case 0: {
        ++tally_.dropsMidFetch;
        client.call("ExecSQL", {rpc::Arg::text("SELECT IDNO, TITLE, AUTHOR, SUMMARY FROM LIBRARY ROWS " +
                                               std::to_string(plan_.dropFetchRows))});
        // Throws on the first batch, so the connection drops while later batches are still due.
        client.fetchProvider("DataSetProvider1", [](data::DataPacket&) { throw DropConnection{}; });
        break;
      }
      case 1: {
        ++tally_.dropsMidDownload;
        DroppingSink sink;
        client.call("ExecDownloadDataFile", {rpc::Arg::text(kLargeFile)}, &sink);
        break;
      }
      default: {
        ++tally_.dropsMidUpload;
        client.call("ExecUploadDataFile",
                    {rpc::Arg::text("churn-dropped.txt"),
                     rpc::Arg::stream(std::make_shared<DroppingSource>(plan_.dropUploadBytes, plan_.dropUploadAfter))});
        break;
      }
    }
    // The call came back whole: the server answered before the drop could
    // happen (a fetch of one batch, say).
    note(tally_, "a call meant to be cut off completed");
  }

  // A reference: the plan must outlive the Loop.
  const ChurnPlan& plan_;
  rpc::ClientOptions login_;
  std::mt19937 random_;
  // Shared with no locking, so each concurrently running Loop needs a tally of its own.
  ChurnTally& tally_;
};

}  // namespace

// Sums every counter, appends session ids, and merges problems by text, adding their counts.
void ChurnTally::add(const ChurnTally& o) {
  sessions += o.sessions;
  cleanEnds += o.cleanEnds;
  dropsMidFetch += o.dropsMidFetch;
  dropsMidDownload += o.dropsMidDownload;
  dropsMidUpload += o.dropsMidUpload;
  refusedLoginSlots += o.refusedLoginSlots;
  refusedFull += o.refusedFull;
  refusedThrottle += o.refusedThrottle;
  refusedBusy += o.refusedBusy;
  refusedBadLogin += o.refusedBadLogin;
  refusedOther += o.refusedOther;
  connectFailures += o.connectFailures;
  calls += o.calls;
  remoteErrors += o.remoteErrors;
  wrongAnswers += o.wrongAnswers;
  brokenSessions += o.brokenSessions;
  rows += o.rows;
  bytes += o.bytes;
  sessionIds.insert(sessionIds.end(), o.sessionIds.begin(), o.sessionIds.end());
  for (const auto& [text, count] : o.problems) problems[text] += count;
}

namespace {

// The counters in one fixed order, for writing and reading.
template <class Tally, class Fn>
void eachCounter(Tally& t, Fn&& fn) {
  // Used with a const tally (values passed by copy) for writing and a non-const one (by reference)
  // for reading, so both see the same names.
  fn("sessions", t.sessions);
  fn("cleanEnds", t.cleanEnds);
  fn("dropsMidFetch", t.dropsMidFetch);
  fn("dropsMidDownload", t.dropsMidDownload);
  fn("dropsMidUpload", t.dropsMidUpload);
  fn("refusedLoginSlots", t.refusedLoginSlots);
  fn("refusedFull", t.refusedFull);
  fn("refusedThrottle", t.refusedThrottle);
  fn("refusedBusy", t.refusedBusy);
  fn("refusedBadLogin", t.refusedBadLogin);
  fn("refusedOther", t.refusedOther);
  fn("connectFailures", t.connectFailures);
  fn("calls", t.calls);
  fn("remoteErrors", t.remoteErrors);
  fn("wrongAnswers", t.wrongAnswers);
  fn("brokenSessions", t.brokenSessions);
  fn("rows", t.rows);
  fn("bytes", t.bytes);
}

}  // namespace

// Lines look like "calls 12", "session <id>" or "problem 3 wrong answer: upload". Newlines in
// problem text become spaces, so each record stays on one line; the text comes last, so its spaces
// are kept.
void ChurnTally::writeTo(const std::string& file) const {
  std::ofstream out(file);
  eachCounter(*this, [&](const char* name, std::uint64_t value) { out << name << ' ' << value << '\n'; });
  for (const std::string& id : sessionIds) out << "session " << id << '\n';
  for (const auto& [text, count] : problems) {
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    out << "problem " << count << ' ' << line << '\n';
  }
}

// Lines without a space are skipped. Any key other than session or problem is taken as a counter;
// unknown names are parsed but never copied out. A problem line gives the count before its first
// space and the text after it.
ChurnTally ChurnTally::readFrom(const std::string& file) {
  ChurnTally t;
  std::map<std::string, std::uint64_t> counters;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space), rest = line.substr(space + 1);
    if (key == "session") {
      t.sessionIds.push_back(rest);
    } else if (key == "problem") {
      const auto cut = rest.find(' ');
      t.problems[rest.substr(cut + 1)] += std::stoull(rest.substr(0, cut));
    } else {
      counters[key] = std::stoull(rest);
    }
  }
  // counters[name] yields 0 for a counter absent from the file.
  eachCounter(t, [&](const char* name, std::uint64_t& value) { value = counters[name]; });
  return t;
}

void runChurnClient(const ChurnPlan& plan, unsigned seed, ChurnTally& tally) { Loop(plan, seed, tally).run(); }

ChurnTally runChurnClients(const ChurnPlan& plan, int clients, unsigned firstSeed) {
  // One tally per thread. The vector is never resized after the threads start, so the references
  // captured by reference stay valid.
  std::vector<ChurnTally> tallies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  threads.reserve(tallies.size());
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { runChurnClient(plan, firstSeed + static_cast<unsigned>(i), tallies[static_cast<std::size_t>(i)]); });
  }
  ChurnTally all;
  // Joins in order and adds each tally only after its thread has finished writing it.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    all.add(tallies[i]);
  }
  return all;
}

}  // namespace ostrel::bench
