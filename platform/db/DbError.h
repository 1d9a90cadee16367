#pragma once
// The one error type of the data-access layer. Database errors carry the
// Firebird status text together with its SQLCODE and first GDS code; errors
// of the layer itself (a field that does not exist, a dataset without a
// connection) carry codes of 0.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel::db {

class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int sqlCode = 0, std::intptr_t gdsCode = 0)
      : std::runtime_error(message), sqlCode_(sqlCode), gdsCode_(gdsCode) {}

  int sqlCode() const { return sqlCode_; }
  std::intptr_t gdsCode() const { return gdsCode_; }

 private:
  int sqlCode_;
  std::intptr_t gdsCode_;
};

}  // namespace ostrel::db
