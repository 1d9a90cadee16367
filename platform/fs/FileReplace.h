#pragma once
// Replacing a file's content so that readers see either the old or the new
// content, never a mix, and a failure leaves the old file untouched.

#include <string>

namespace ostrel::fs {

// Writes `content` to a temporary file beside `path` and renames it over
// `path`. An existing file keeps its permission bits; a link is followed and
// its target replaced. False when the file exists but is read-only (no write
// bit at all, or not writable for the caller), or when any step fails; the
// old file then stays as it was.
bool replaceFileContents(const std::string& path, const std::string& content);

}  // namespace ostrel::fs
