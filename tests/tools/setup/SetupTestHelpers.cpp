#include "tests/tools/setup/SetupTestHelpers.h"

#include <sstream>

#include "tests/support/TempDir.h"

namespace ostrel::test {

setup::FirebirdAttachment openDatabase(const std::filesystem::path& file) {
  return setup::FirebirdAttachment::attach(file, {"SYSDBA", setup::defaultSysdbaPassword()});
}

std::string scalar(setup::FirebirdAttachment& db, const std::string& sql) {
  const auto rows = db.query(sql);
  if (rows.empty()) return "<no row>";
  return rows.front().front().value_or("<null>");
}

std::vector<std::string> column(setup::FirebirdAttachment& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : db.query(sql)) out.push_back(row.front().value_or("<null>"));
  return out;
}

std::map<std::string, std::string> readKeyValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream in(readFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace ostrel::test
