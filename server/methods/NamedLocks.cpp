/*
 * Hands out one mutex per name, made on first request under a guarding mutex, and turns file paths
 * into lock names.
 */
#include "server/methods/NamedLocks.h"

#include <filesystem>
#include <system_error>

namespace stdfs = std::filesystem;

namespace ostrel::methods {

std::mutex& NamedLocks::lockFor(const std::string& name) {
  std::lock_guard guard(mutex_);
  std::unique_ptr<std::mutex>& lock = locks_[name];
  // Held by pointer, so the returned reference outlives the guard and stays valid as other names
  // are added.
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

std::string lockNameOfPath(const std::string& path) {
  // "host:/path" and "host/port:/path" name a database on a server.
  if (path.empty() || path.front() != '/') return path;
  std::error_code ec;
  const stdfs::path canonical = stdfs::weakly_canonical(path, ec);
  // When resolving fails, only the path's text is normalised.
  return ec ? stdfs::path(path).lexically_normal().string() : canonical.string();
}

}  // namespace ostrel::methods
