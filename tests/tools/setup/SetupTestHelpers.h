#pragma once
// Small helpers shared by the program-folder tests.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/setup/FirebirdAttachment.h"

namespace ostrel::test {

// Attaches to a database of a program folder (embedded, as SYSDBA).
setup::FirebirdAttachment openDatabase(const std::filesystem::path& file);

// First column of the first row as text; "<null>" for NULL, "<no row>"
// when the query yields none.
std::string scalar(setup::FirebirdAttachment& db, const std::string& sql);

// First column of every row, NULLs as "<null>".
std::vector<std::string> column(setup::FirebirdAttachment& db, const std::string& sql);

// The KEY=VALUE lines of a text file; '#' comment and blank lines skipped.
std::map<std::string, std::string> readKeyValues(const std::filesystem::path& file);

}  // namespace ostrel::test
