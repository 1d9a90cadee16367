#pragma once
// One churn client loop: logs in, calls a mix of real remote methods
// (EchoString, GetMainStats, ExecSQL with a provider fetch, a file download
// and an upload) and drops its session, half of the time cleanly (a
// "bye"), half of the time by closing the socket in the middle of a call:
// during a multi-batch fetch, a large download or a large upload. Then it
// logs in again, until its end time.
//
// Refused logins are counted by their reason and retried after a short
// pause; every session id the server gave is kept, so that the session log
// can be checked against them afterwards.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rpc/Client.h"

namespace ostrel::bench {

struct ChurnPlan {
  rpc::ClientOptions login;
  std::chrono::steady_clock::time_point end;
  std::uint64_t smallFileBytes = 0;  // kSmallFile's size, checked on download
  int fetchRows = 500;               // a clean session fetches 1..fetchRows rows
  int dropFetchRows = 10000;         // several batches, the socket closed after the first
  // An upload announces dropUploadBytes and the socket closes after
  // dropUploadAfter: past the server's 4 MB in memory, so that the server
  // has begun spooling it to a temporary file.
  std::uint64_t dropUploadBytes = 8u << 20;
  std::uint64_t dropUploadAfter = 5u << 20;
  // The loop with seed s connects from sourceAddresses[s % size] (all
  // on loopback); empty: the system picks.
  std::vector<std::string> sourceAddresses;
};

// What the loops of one process saw; added up over all processes.
struct ChurnTally {
  std::uint64_t sessions = 0;        // logins accepted
  std::uint64_t cleanEnds = 0;       // ended with "bye"
  std::uint64_t dropsMidFetch = 0;   // socket closed after the first batch
  std::uint64_t dropsMidDownload = 0;
  std::uint64_t dropsMidUpload = 0;
  std::uint64_t refusedLoginSlots = 0;  // "Too many connections are logging in at once"
  std::uint64_t refusedFull = 0;        // "The server is full"
  std::uint64_t refusedThrottle = 0;    // "too many (failed) logins from this address"
  std::uint64_t refusedBusy = 0;        // connect handler closed it (a backup or restore runs)
  std::uint64_t refusedBadLogin = 0;    // must stay 0: the clients log in correctly
  std::uint64_t refusedOther = 0;
  std::uint64_t connectFailures = 0;    // no refusal text: the connection broke
  std::uint64_t calls = 0;              // calls and fetches that succeeded
  std::uint64_t remoteErrors = 0;       // a method failed; the session went on
  std::uint64_t wrongAnswers = 0;       // an answer that is not what was asked for
  std::uint64_t brokenSessions = 0;     // the connection ended without the client closing it
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;              // downloaded
  std::vector<std::string> sessionIds;
  std::map<std::string, std::uint64_t> problems;  // unexpected error texts and their counts

  void add(const ChurnTally& other);
  // Written and read as text lines, to come back from a child process.
  void writeTo(const std::string& file) const;
  static ChurnTally readFrom(const std::string& file);
};

// Runs one loop until the plan's end; `seed` varies the choices.
void runChurnClient(const ChurnPlan& plan, unsigned seed, ChurnTally& tally);

// Runs `clients` loops on as many threads in this process and adds up
// their tallies.
ChurnTally runChurnClients(const ChurnPlan& plan, int clients, unsigned firstSeed);

}  // namespace ostrel::bench
