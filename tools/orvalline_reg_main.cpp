/*
 * Runs RunRegTool on the command-line arguments, prints its output and errors, and exits with its
 * status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/orvalline_reg.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int status = orv::tools::RunRegTool(args, &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}
