#pragma once
// The open-file limit of a server process.

#include <cstdint>

namespace ostrel::service {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit on open files to the hard one and returns the
// limits then in force. A server holds a socket per session and a few
// descriptors more for each session's databases; the usual soft limit of
// 1024 runs out after a few hundred sessions, while the hard limit (the
// generated unit sets LimitNOFILE) leaves room for thousands. Call once,
// early in main, before the server starts: it sizes its session cap from
// the soft limit.
OpenFileLimit raiseOpenFileLimit();

}  // namespace ostrel::service
