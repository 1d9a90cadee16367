#pragma once
// The remote methods served by a child process of the benchmark (the same
// executable started with "--serve"), so that the server's memory and CPU
// time are its own. The child serves the main library of a program folder
// on 127.0.0.1 and a free port, and ends when its standard input closes.
//
// The child is either the bare transport with the remote methods (no login
// check, no session log) or the real server container (login, session log,
// every filter) on a program folder that prepareContainerLibrary() made.
//
// In main():  if (isMethodServerChild(argc, argv)) return serveMethodsInChild(argc, argv);

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::bench {

class MethodServerChild {
 public:
  // Starts the child on program folder `appDir`, with every transport
  // filter or none; waits until it listens.
  MethodServerChild(const std::string& appDir, bool allFilters, const std::string& pc1Key);
  // Starts the real server container on program folder `appDir`.
  static MethodServerChild container(const std::string& appDir);
  // Closes the child's input and waits for it to end.
  ~MethodServerChild();
  MethodServerChild(const MethodServerChild&) = delete;
  MethodServerChild& operator=(const MethodServerChild&) = delete;
  MethodServerChild(MethodServerChild&& other) noexcept;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  explicit MethodServerChild(std::vector<std::string> args);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

bool isMethodServerChild(int argc, char** argv);
int serveMethodsInChild(int argc, char** argv);

}  // namespace ostrel::bench
