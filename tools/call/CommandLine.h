#pragma once
// The command line of ostrel-call: connection options, then either a
// provider to fetch or a method with typed arguments.

#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/Arg.h"
#include "platform/rpc/Client.h"

namespace ostrel::call {

struct Command {
  rpc::ClientOptions options;
  std::string fetchProvider;  // --fetch: print this provider's rows
  std::string saveFile;       // --save: write a stream result here
  std::string method;
  std::vector<rpc::Arg> args;
  bool help = false;
};

// Throws std::invalid_argument with a message for the user. The password
// and key may also come from OSTREL_PASSWORD and OSTREL_PC1_KEY, so that
// they need not show in the process list.
Command parseCommandLine(const std::vector<std::string>& argv);

// One typed argument: s:text, i:42, b:true, l:123, f:path (a file to upload).
rpc::Arg parseTypedArg(const std::string& text);

std::string usage();

}  // namespace ostrel::call
