#include "platform/db/EngineRoot.h"

#include <fstream>
#include <system_error>

#include "platform/db/FirebirdRoot.h"

namespace fs = std::filesystem;

namespace ostrel::db {

fs::path engineSecurityDatabase(const fs::path& root) { return root / "security3.fdb"; }
fs::path engineTempFolder(const fs::path& root) { return root / "tmp"; }
fs::path engineLogFile(const fs::path& root) { return root / "firebird.log"; }

std::string writeEngineRoot(const EngineRootSettings& s) {
  if (auto err = createFirebirdRoot(s.root, s.udfFolder); !err.empty()) return err;
  std::error_code ec;
  fs::create_directories(engineTempFolder(s.root), ec);
  if (ec) return "cannot create " + engineTempFolder(s.root).string() + ": " + ec.message();
  const fs::path conf = s.root / "firebird.conf";
  {
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out << "# Database engine of one hosted account: it opens that account's databases only.\n"
        << "ServerMode = Super\n"
        << "DefaultDbCachePages = 256\n"
        << "DatabaseAccess = Restrict " << s.databaseFolder.string() << "\n"
        << "ExternalFileAccess = None\n"
        << udfAccessLine(s.udfFolder)
        << "Providers = Engine12\n"
        << "RemoteBindAddress = 127.0.0.1\n"
        << "RemoteServicePort = " << s.port << "\n"
        << "SecurityDatabase = " << engineSecurityDatabase(s.root).string() << "\n"
        << "AuthServer = Srp\n"
        << "# Only this machine reaches the engine: no wire encryption.\n"
        << "WireCrypt = Disabled\n"
        << "UserManager = Srp\n"
        << "TempDirectories = " << engineTempFolder(s.root).string() << "\n";
    if (s.tempCacheBytes > 0) out << "TempCacheLimit = " << s.tempCacheBytes << "\n";
    if (!out) return "cannot write " + conf.string();
  }
  std::ofstream log(engineLogFile(s.root), std::ios::binary | std::ios::app);
  if (!log) return "cannot write " + engineLogFile(s.root).string();
  return {};
}

fs::path udfFolderOf(const fs::path& root) {
  std::ifstream in(root / "firebird.conf");
  const std::string prefix = "UdfAccess = Restrict ";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return {};
}

}  // namespace ostrel::db
