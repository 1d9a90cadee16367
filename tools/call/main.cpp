// ostrel-call: connects to the library server, calls one remote method (or
// fetches one provider) and prints what comes back.

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/Value.h"
#include "platform/rpc/Client.h"
#include "platform/text/LogText.h"
#include "tools/call/CommandLine.h"

namespace {

using ostrel::rpc::Arg;

// Tabs and line breaks inside a value would break the table, and other
// control characters would drive the terminal: all are escaped.
std::string cell(const ostrel::data::Value& v) {
  return ostrel::text::escapedForLog(ostrel::data::valueToText(v), std::numeric_limits<std::size_t>::max());
}

// An error for stderr: it may hold the server's text, kept to one line.
std::string errorLine(const std::exception& e) { return ostrel::text::escapedForLog(e.what(), 4000); }

// The provider's rows, tab-separated, after a header line of field names.
void printProvider(ostrel::rpc::Client& client, const std::string& provider) {
  const ostrel::data::DataPacket packet = client.fetchProvider(provider);
  for (std::size_t i = 0; i < packet.fields.size(); ++i) {
    std::cout << (i ? "\t" : "") << packet.fields[i].name;
  }
  std::cout << '\n';
  for (const auto& row : packet.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) std::cout << (i ? "\t" : "") << cell(row[i]);
    std::cout << '\n';
  }
}

void callMethod(ostrel::rpc::Client& client, const ostrel::call::Command& command) {
  ostrel::rpc::CallResult result;
  if (!command.saveFile.empty()) {
    result = client.download(command.method, command.args, command.saveFile);
  } else {
    result = client.call(command.method, command.args);
  }
  if (result.result.kind() == ostrel::rpc::Kind::Stream) {
    if (!result.hasStream) {
      std::cout << "<no stream>\n";
    } else if (!command.saveFile.empty()) {
      std::cout << "saved " << result.streamBytes << " bytes to " << command.saveFile << '\n';
    } else {
      std::cout << "<stream of " << result.streamBytes << " bytes>\n";
    }
  } else if (result.result.kind() != ostrel::rpc::Kind::None) {
    std::cout << result.result.toDisplayText() << '\n';
  }
  for (std::size_t i = 0; i < result.outs.size(); ++i) {
    std::cout << "out " << (i + 1) << ": " << result.outs[i].toDisplayText() << '\n';
  }
}

int run(const ostrel::call::Command& command) {
  ostrel::rpc::Client client;
  client.connect(command.options);
  if (!command.method.empty()) callMethod(client, command);
  if (!command.fetchProvider.empty()) printProvider(client, command.fetchProvider);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::call::Command command;
  try {
    command = ostrel::call::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "ostrel-call: " << errorLine(e) << '\n' << ostrel::call::usage();
    return 2;
  }
  if (command.help) {
    std::cout << ostrel::call::usage();
    return 0;
  }
  try {
    return run(command);
  } catch (const std::exception& e) {
    std::cerr << "ostrel-call: " << errorLine(e) << '\n';
    return 1;
  }
}
