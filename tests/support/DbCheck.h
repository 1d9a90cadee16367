#pragma once
// Reading and changing a database behind the back of the code under test,
// through a connection of the test's own.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"

namespace ostrel::test {

// A hosted account's database whose engine runs is reached through that
// engine; every other one is opened embedded.

// All rows of `sql` on `database` (connection character set UTF8).
std::vector<data::Row> queryDatabase(const std::filesystem::path& database, const std::string& sql);

// Runs a statement without rows on `database`.
void executeOnDatabase(const std::filesystem::path& database, const std::string& sql);

}  // namespace ostrel::test
