#pragma once
// The two ways the server reaches its library databases, for tests that run
// once for each: embedded (the files opened in-process) and through a
// Firebird server over TCP (sharedFirebirdServer()).

#include <gtest/gtest.h>

#include <string>

namespace ostrel::test {

enum class DatabaseMode { Embedded, Server };

inline std::string databaseModeName(const ::testing::TestParamInfo<DatabaseMode>& info) {
  return info.param == DatabaseMode::Embedded ? "Embedded" : "Server";
}

// INSTANTIATE_TEST_SUITE_P(DatabaseModes, Suite, kBothDatabaseModes, databaseModeName);
inline const auto kBothDatabaseModes = ::testing::Values(DatabaseMode::Embedded, DatabaseMode::Server);

}  // namespace ostrel::test
