// orvalline-sample-app: see tools/sample_app/sample_app.h.
#include <iostream>
#include <string>
#include <vector>

#include "tools/sample_app/sample_app.h"

// Passes the arguments after the program name to RunSampleApp with the standard streams and
// returns its exit status.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return orv::tools::RunSampleApp(arguments, std::cout, std::cerr);
}
