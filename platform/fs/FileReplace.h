#pragma once
// Replacing a file's content so that readers see either the old or the new
// content, never a mix, and a failure leaves the old file untouched.

#include <string>
#include <system_error>

namespace ostrel::fs {

// Writes `content` to a temporary file beside `path` (an AtomicFile) and
// renames it over `path`. An existing file keeps its permission bits; a
// link is followed and its target replaced. False when the file exists but
// is read-only (no write bit at all, or not writable for the caller), or
// when any step fails; the old file then stays as it was.
bool replaceFileContents(const std::string& path, const std::string& content);
// The same, setting `error` to why it failed: EACCES for a read-only file,
// EISDIR or EINVAL for a folder or other non-file, else the failing step's
// errno.
bool replaceFileContents(const std::string& path, const std::string& content, std::error_code& error);

}  // namespace ostrel::fs
