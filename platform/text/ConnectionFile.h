#pragma once
// Connection files: one-section parameter files that tell a database
// connection which database to open. Line 1 is the section header, the
// database file name in square brackets; the other lines are key=value
// parameters of the database driver, among them `Database`, the full
// location of the database file.

#include <optional>
#include <string>
#include <vector>

#include "platform/text/IniFile.h"

namespace ostrel::text {

using ConnectionParams = std::vector<IniEntry>;

// The key/value pairs of the section `section` (matched without regard to
// ASCII case) in file order; nothing when the file cannot be read or has no
// such section. Callers ignore that case and keep the parameters they hold.
std::optional<ConnectionParams> loadConnectionSection(const std::string& path, const std::string& section);

// Points the connection file at a database: line 1 becomes "[sectionName]",
// the first `Database` line (key matched without regard to ASCII case) gets
// `databaseValue` and later ones are removed, or such a line is appended as
// the last line; the file is
// saved in the encoding it was read in, with CR LF line ends. A missing,
// unreadable, empty or read-only file is left as it was and the result is
// false; so is any file when writing fails.
bool rewriteConnectionFile(const std::string& path, const std::string& sectionName,
                           const std::string& databaseValue);

}  // namespace ostrel::text
