#pragma once
// What the fetch benchmarks share: a LIBRARY table of many rows and the
// bare client-library fetch they are measured against.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/db/SqlConnection.h"

namespace ostrel::bench {

inline constexpr int kRows = 100000;
inline constexpr const char* kSelect =
    "SELECT IDNO, TITLE, AUTHOR, ISBN, PUBLISHER, PUB_YEAR, PAGES, DATE_ADDED, SUMMARY FROM LIBRARY";

// Fills LIBRARY of the connection's database with kRows rows.
void fillLibrary(db::SqlConnection& conn);

// Reads every row of kSelect through the bare Firebird OO API: one result
// set, one message buffer, blobs into a reused buffer; returns a checksum.
std::size_t bareFetch(const std::string& database);

// How bareFetch attaches: as `user`, with `password` and DPB `config` text
// (e.g. "WireCompression=true") when not empty, running `select`, asking
// for blob segments of `blobSegment` bytes; and what to run while still
// attached, after the last row.
struct FetchOptions {
  std::string user = "SYSDBA";
  std::string password;
  std::string config;
  std::string select = kSelect;
  // A request of 32 KB, as a client of Firebird's would make: over its
  // network protocol one near the 64 KB maximum is several times slower.
  unsigned blobSegment = 32 * 1024;
  std::function<void()> beforeDetach;
};
std::size_t bareFetch(const std::string& database, const FetchOptions& options);

// Attaches to `database` as `options` say and detaches again: what a
// Firebird client's login costs. Throws std::runtime_error with the
// engine's text when it fails.
void bareAttachDetach(const std::string& database, const FetchOptions& options);

// A work folder with a Firebird root (unless FIREBIRD is set) and a
// program folder whose LIBRARY holds kRows rows; removed on destruction.
class LibraryBench {
 public:
  LibraryBench(const char* name);
  ~LibraryBench();
  const std::string& appDir() const { return appDir_; }
  const std::string& database() const { return database_; }

 private:
  std::filesystem::path work_;
  std::string appDir_;
  std::string database_;
};

}  // namespace ostrel::bench
