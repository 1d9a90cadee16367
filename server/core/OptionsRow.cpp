/*
 * Reads the eight program login columns of the current OPTIONS row into a ProgramLogins, turning
 * each value into text before DecodeStr. The pairs are only returned once every column is read, so
 * the caller replaces the shared pairs from a complete set.
 */
#include "server/core/OptionsRow.h"

#include "server/core/encdec.h"

namespace ostrel::methods {

ProgramLogins ProgramLoginsOfRow(const db::ClientDataSet& options) {
  auto read = [&options](const char* column) { return DecodeStr(data::valueToText(options.value(column))); };
  ProgramLogins logins;
  logins.AdminId = read("ADMIN_ID");
  logins.AdminPass = read("ADMIN_PASS");
  logins.IoId = read("IO_ID");
  logins.IoPass = read("IO_PASS");
  logins.AddId = read("ADD_ID");
  logins.AddPass = read("ADD_PASS");
  logins.SearchId = read("SEARCH_ID");
  logins.SearchPass = read("SEARCH_PASS");
  return logins;
}

}  // namespace ostrel::methods
