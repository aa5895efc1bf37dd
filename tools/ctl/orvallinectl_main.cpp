// orvallinectl: the administrator's command line for the Orvalline server.
#include <iostream>
#include <string>
#include <vector>

#include "tools/ctl/ctl_verbs.h"

// Passes every argument after the program name to RunOrvallinectl, with a console on the standard
// streams whose line reader gives nullopt once standard input ends, and returns its exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orv::ctl::Console console{std::cout, std::cerr, []() -> std::optional<std::string> {
                              std::string line;
                              if (!std::getline(std::cin, line)) return std::nullopt;
                              return line;
                            }};
  return orv::ctl::RunOrvallinectl(args, console);
}
