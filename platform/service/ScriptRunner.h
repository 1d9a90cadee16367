#pragma once
// Running a generated shell script and waiting for it, the way the server
// runs its backup and restore scripts.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service {

struct EnvVar {
  std::string name;
  std::string value;
};

// Starts `/bin/sh script` with the script's folder as working folder and
// this process's environment, in which `extra` adds or replaces variables
// (so a secret reaches the script's programs without appearing in the
// script or on a command line). Standard input is /dev/null; standard
// output is this process's, and so is standard error unless `errorFile`
// names a file to write it to (created or emptied). Waits for the end
// without a time limit. Returns the exit code; -1 when the shell could not
// be started or was ended by a signal.
int runShellScript(const std::string& script, const std::vector<EnvVar>& extra = {},
                   const std::string& errorFile = {});

// `word` as one word of a POSIX shell command, between single quotes (every
// character but the single quote stands for itself there), so that no
// character of a path can change what the script does.
std::string shellQuote(std::string_view word);

}  // namespace ostrel::service
