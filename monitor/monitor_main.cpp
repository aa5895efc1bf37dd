/*
 * Passes the raw arguments to RunMonitor and returns its exit code.
 */
#include "monitor/monitor_app.h"

int main(int argc, char** argv) { return orv::monitor::RunMonitor(argc, argv); }
