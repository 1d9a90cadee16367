#pragma once
// The one error type of the program-folder builder.

#include <stdexcept>
#include <string>

namespace ostrel::setup {

class SetupError : public std::runtime_error {
 public:
  enum class Kind {
    FolderNotWritable,  // the program folder cannot be created or written
    DatabaseExists,     // the folder already holds databases and force is off
    Firebird,           // the database engine refused; the message holds its text
    File,               // a file or folder inside the program folder failed
    Script,             // an embedded SQL script is missing or malformed
  };

  SetupError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace ostrel::setup
