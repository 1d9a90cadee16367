#pragma once
// The one door to systemctl.
//
// Everything that asks systemd for something goes through this interface,
// so tests can put a scripted runner in its place: systemd itself does not
// run on the test machines.

#include <string>
#include <vector>

#include "platform/service/ProcessRunner.h"

namespace ostrel::service {

class SystemctlRunner {
 public:
  virtual ~SystemctlRunner() = default;
  // Runs `systemctl args...` and returns its exit code and output.
  virtual ProcessResult run(const std::vector<std::string>& args) = 0;
};

// The real runner: starts the `systemctl` found on PATH.
class SpawnSystemctlRunner : public SystemctlRunner {
 public:
  ProcessResult run(const std::vector<std::string>& args) override;
};

}  // namespace ostrel::service
