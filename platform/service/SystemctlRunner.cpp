#include "platform/service/SystemctlRunner.h"

namespace ostrel::service {

ProcessResult SpawnSystemctlRunner::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

}  // namespace ostrel::service
