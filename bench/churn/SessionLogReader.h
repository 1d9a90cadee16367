#pragma once
// Reads the session log database (servlog.fdb) directly, beside the
// server (both processes share it through the same Firebird root): the
// session ids in SESSIONS, and the session id and note of every LOG row.

#include <string>
#include <vector>

namespace ostrel::bench {

struct LogRow {
  std::string sessionId;
  std::string note;
};

class SessionLogReader {
 public:
  explicit SessionLogReader(std::string servlogDb) : database_(std::move(servlogDb)) {}

  std::vector<std::string> openSessions() const;
  std::vector<LogRow> loggedSessions() const;

 private:
  std::string database_;
};

}  // namespace ostrel::bench
