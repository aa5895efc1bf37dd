/*
 * Program entry: passes its arguments to ServiceControllerMain and returns its exit code.
 */
#include "monitor/controller/service_controller.h"

int main(int argc, char** argv) {
  return orv::monitor::ServiceControllerMain(argc, argv);
}
