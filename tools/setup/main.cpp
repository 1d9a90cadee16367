// ostrel-setup [--force] DIR: creates a complete program folder at DIR.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/db/FirebirdRoot.h"
#include "tools/setup/ProgramFolderBuilder.h"
#include "tools/setup/SetupError.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrel-setup [--force] DIR\n"
    "Creates a complete program folder at DIR: the databases in DIR/db/, the\n"
    "data folders, connection files, server options, the account template and\n"
    "the private Firebird root DIR/firebird/. Program logins are generated and\n"
    "written to DIR/program-logins.txt, readable only by its owner.\n"
    "A folder that already holds databases is refused unless --force is given,\n"
    "which replaces them.\n";

}  // namespace

int main(int argc, char** argv) {
  bool force = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--force") {
      force = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "ostrel-setup: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (dir.empty()) {
      dir = arg;
    } else {
      std::fprintf(stderr, "ostrel-setup: only one folder may be given\n%s", kUsage);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  try {
    const std::filesystem::path root = std::filesystem::absolute(dir).lexically_normal();
    // The Firebird client reads FIREBIRD once, at its first use: point it at
    // the new folder's root (unless the caller chose one) before any attach.
    ostrel::db::useFirebirdRoot(ostrel::db::programFirebirdRoot(root));
    ostrel::setup::BuildOptions options;
    options.force = force;
    const ostrel::setup::BuildResult result = ostrel::setup::buildProgramFolder(root, options);
    std::printf("Program folder ready: %s\n", result.paths.dir().c_str());
    std::printf("Program logins written to %s (readable only by you).\n", result.paths.loginsFile().c_str());
    return 0;
  } catch (const ostrel::setup::SetupError& e) {
    std::fprintf(stderr, "ostrel-setup: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-setup: %s\n", e.what());
    return 1;
  }
}
