// vesk-explore: runs a program with its threads serialised and explores its
// schedules (README.md); vesk-explore merge reports a split exploration
// from its parts' figures. Exit status 0 when no run failed, 1 when one
// did, 2 for a usage or set-up error.
#include <signal.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Explorer.h"
#include "Options.h"
#include "Shard.h"
#include "Suite.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc >= 2 && std::string(argv[1]) == "merge") {
      return explore::mergeFigures(
          std::vector<std::string>(argv + 2, argv + argc));
    }
    explore::Options options = explore::parseOptions(argc, argv);
    explore::Program program;
    program.path = explore::resolveProgram(options.program[0]);
    program.arguments = options.program;
    program.runtime = explore::findRuntime();
    program.freshProcesses = options.freshProcess;
    program.timeoutSeconds = options.timeoutSeconds;
    if (options.gtest) {
      return explore::exploreSuite(options, program);
    }
    return explore::explore(std::move(options), std::move(program));
  } catch (const std::exception& error) {
    std::cerr << "vesk-explore: " << error.what() << std::endl;
    return 2;
  }
}
