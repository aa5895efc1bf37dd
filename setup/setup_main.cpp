/*
 * Passes the arguments after the program name to the setup command and returns its exit code.
 */
#include <iostream>

#include "setup/setup_command.h"

int main(int argc, char** argv) {
  return orv::setup::RunSetupCommand({argv + 1, argv + argc}, std::cout, std::cerr);
}
