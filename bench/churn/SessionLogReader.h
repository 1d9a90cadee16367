#pragma once
// Reads the session log database (servlog.fdb) directly, beside the
// server (both processes share it through the same Firebird root): the
// session ids in SESSIONS, and the session id and note of every LOG row;
// and marks a session to be closed, as the monitor does.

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
  // Sets CANCEL = 'Y' on the session's SESSIONS row: the server closes it
  // at its next housekeeping tick.
  void markCancelled(const std::string& sessionId) const;

 private:
  std::string database_;
};

}  // namespace ostrel::bench
