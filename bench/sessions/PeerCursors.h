#pragma once
// Firebird client attachments that each hold one result set open, for
// measuring what a Firebird server holds per session: attach, open the
// cursor, read some rows, and close, each step for all of them at once.

#include <memory>
#include <string>
#include <vector>

namespace ostrel::bench {

class PeerCursors {
 public:
  // `count` attachments to `database` as SYSDBA with `password`, none open
  // yet. Throws std::runtime_error with the engine's text on failure.
  PeerCursors(const std::string& database, const std::string& password, int count);
  ~PeerCursors();
  PeerCursors(const PeerCursors&) = delete;
  PeerCursors& operator=(const PeerCursors&) = delete;

  // Each attachment runs `select` and keeps its cursor open, unread.
  void open(const std::string& select);
  // Each attachment reads the next `rows` rows of its cursor (blobs read
  // whole, in 32 KB segments, as a Firebird client asks for them).
  void fetch(int rows);
  // Closes every cursor and detaches.
  void close();

 private:
  struct Attachment;
  std::vector<std::unique_ptr<Attachment>> attachments_;
};

}  // namespace ostrel::bench
