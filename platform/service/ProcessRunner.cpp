#include "platform/service/ProcessRunner.h"

#include "platform/process/Launcher.h"

namespace ostrel::service {

ProcessResult runProcess(const std::vector<std::string>& argv) {
  process::Launch launch;
  launch.argv = argv;
  const process::Finished finished = process::run(std::move(launch));
  return ProcessResult{finished.exitCode, finished.output};
}

}  // namespace ostrel::service
