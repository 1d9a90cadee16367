#pragma once
// Splits an isql script into the statements the database runs one by one.
//
// Understands what our schema scripts use: `SET TERM` to change the
// terminator around trigger bodies, "--" and "/* */" comments, and
// single- and double-quoted text in which terminators and comment marks
// are plain characters. isql's own commands (SET SQL DIALECT, SET NAMES,
// SET AUTODDL, COMMIT, ...) are dropped: each statement runs in its own
// transaction anyway. SQL statements that start with SET (SET GENERATOR,
// SET STATISTICS, SET TRANSACTION) are kept.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::setup {

// The statements of `script`, without their terminators, comments or
// surrounding blanks, in script order. Throws SetupError (Script) on an
// unterminated quote or comment, or a SET TERM without a terminator.
std::vector<std::string> splitSqlScript(std::string_view script);

}  // namespace ostrel::setup
