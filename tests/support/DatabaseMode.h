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

// A fixture that runs its tests in both modes: the fixture reads the mode
// through its virtual databaseMode(), which this answers with the test
// parameter. Use TEST_P and INSTANTIATE_TEST_SUITE_P with it.
template <class Fixture>
class InBothDatabaseModes : public Fixture, public ::testing::WithParamInterface<DatabaseMode> {
 protected:
  DatabaseMode databaseMode() const override { return this->GetParam(); }
};

// INSTANTIATE_TEST_SUITE_P(DatabaseModes, Suite, kBothDatabaseModes, databaseModeName);
inline const auto kBothDatabaseModes = ::testing::Values(DatabaseMode::Embedded, DatabaseMode::Server);

}  // namespace ostrel::test
