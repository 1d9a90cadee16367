// The backup and restore request file as the runner reads it: its
// sections parsed into request targets, its flags and backup names read,
// and the flag the runner writes when a request has ended. A section that
// parses must name its target back exactly; a backup name that passes the
// check must be a bare file name; a flag written must read back.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/fs/FileNames.h"
#include "server/core/BackupRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace methods = ostrel::methods;
  using ostrel::fuzz::fail;
  static const std::string appDir = (ostrel::fuzz::scratchFolder() / "app").string() + "/";
  static const bool made = std::filesystem::create_directories(appDir);
  (void)made;
  methods::BackupRequestFile requests(appDir);
  std::ofstream(requests.path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  for (const std::string& section : requests.sections()) {
    const auto target = methods::ParseRequestSection(section);
    if (!target) continue;
    if (methods::RequestSectionName(*target) != section) fail("a parsed section does not name itself back");
    if (target->name.empty() || target->name.find('/') != std::string::npos) fail("a target name is not plain");
    const std::string from = requests.read(section, methods::kRequestKeyRestoreFrom);
    if (methods::IsRequestBackupName(from, {".fdb", ".zip"}) && !from.empty() &&
        !ostrel::fs::isPlainName(from)) {
      fail("a backup name that passed the check is not a bare file name");
    }
    (void)methods::IsRequestDatabaseName(target->name);
    if (requests.read(section, methods::kRequestKeyBackup) == methods::kRequestFlagOn) {
      requests.write(section, methods::kRequestKeyBackup, methods::kRequestFlagDone);
      if (requests.read(section, methods::kRequestKeyBackup) != methods::kRequestFlagDone) {
        fail("the flag the runner wrote does not read back");
      }
    }
  }
  return 0;
}
