#pragma once
// Helpers for the probe tables: calling a method and describing a case in
// failure messages, and counting the cases and the (method, argument)
// pairs each test covered.

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/rpc/Client.h"
#include "tests/probes/HostileValues.h"

namespace ostrel::test {

// "Method arg 2 <label>" for failure messages.
inline std::string caseName(const std::string& method, int arg, const std::string& label) {
  return method + " arg " + std::to_string(arg) + " <" + label + ">";
}

class CaseCount {
 public:
  explicit CaseCount(std::string group) : group_(std::move(group)) {}
  ~CaseCount() {
    std::cout << "[probes] " << group_ << ": " << cases_ << " cases over " << arguments_.size()
              << " (method, argument) pairs\n";
  }
  void add(const std::string& method, int arg) {
    ++cases_;
    arguments_.insert(method + "#" + std::to_string(arg));
  }

 private:
  std::string group_;
  int cases_ = 0;
  std::set<std::string> arguments_;
};

// The method's Boolean result.
inline bool callBool(rpc::Client& client, const std::string& method, const std::vector<rpc::Arg>& args) {
  return client.call(method, args).result.asBoolean();
}

// The remote error text of a call that must fail, or "(no error)".
inline std::string callError(rpc::Client& client, const std::string& method, const std::vector<rpc::Arg>& args) {
  try {
    client.call(method, args);
  } catch (const rpc::RemoteError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace ostrel::test
