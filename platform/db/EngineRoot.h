#pragma once
// The Firebird root of a database engine that serves one tenant's folder
// and nothing else: what its firebird.conf allows, and where it writes.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel::db {

struct EngineRootSettings {
  std::filesystem::path root;            // the engine's Firebird root (made when missing)
  std::filesystem::path databaseFolder;  // the only folder tree whose databases it opens or creates
  std::filesystem::path udfFolder;       // where its external functions may come from; empty: nowhere
  int port = 0;                          // RemoteServicePort, on 127.0.0.1 only
  std::uint64_t tempCacheBytes = 0;      // TempCacheLimit: sort memory before temporary files; 0: Firebird's
};

// Writes the root: the files of createFirebirdRoot, a firebird.conf for a
// server (ServerMode Super, which holds each open database file
// exclusively, so no other process opens it meanwhile) that
//  - opens databases only below `databaseFolder` (DatabaseAccess Restrict),
//    no external table files (ExternalFileAccess None), external functions
//    only from `udfFolder` (UdfAccess Restrict, or None),
//  - has the local engine as its only provider (Providers Engine12), so no
//    statement reaches another server (EXECUTE STATEMENT ON EXTERNAL with a
//    host),
//  - listens on 127.0.0.1:`port`, checks logins with Srp against its own
//    security database engineSecurityDatabase(root),
//  - keeps its sort and temporary files in engineTempFolder(root), after
//    at most `tempCacheBytes` of them in memory (Firebird 3 takes no size
//    for a temporary folder: EngineSettings::fileSizeLimit bounds them);
// and an empty log file. Returns an empty text on success, else the reason.
std::string writeEngineRoot(const EngineRootSettings& settings);

std::filesystem::path engineSecurityDatabase(const std::filesystem::path& root);
std::filesystem::path engineTempFolder(const std::filesystem::path& root);
std::filesystem::path engineLogFile(const std::filesystem::path& root);

// The folder named by "UdfAccess = Restrict <folder>" in the firebird.conf
// of `root`; empty when the root restricts nothing that way.
std::filesystem::path udfFolderOf(const std::filesystem::path& root);

}  // namespace ostrel::db
