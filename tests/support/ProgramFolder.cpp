#include "tests/support/ProgramFolder.h"

#include <memory>

#include "tools/setup/ProgramFolderBuilder.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

struct Template {
  TempDir folder{"ostrel-progfolder-template"};
  setup::BuildResult built = setup::buildProgramFolder(folder.path());
};

// Built once per process, on first use; thread-safe by the rules of
// function-local statics, and removed at process exit.
const Template& programFolderTemplate() {
  static const Template instance;
  return instance;
}

}  // namespace

ProgramFolder::ProgramFolder() : temp_("ostrel-progfolder"), paths_(temp_.path()) {
  const Template& source = programFolderTemplate();
  fs::copy(source.built.paths.root, paths_.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  setup::writeConnectionFiles(paths_);
}

const setup::ProgramLogins& ProgramFolder::logins() const { return programFolderTemplate().built.logins; }

}  // namespace ostrel::test
