/*
 * Runs the server program and reports its result as the exit code.
 */
#include "platform/process.h"
#include "server/server_program.h"

int main() { return orv::platform::ReportExitCode(orv::RunServerProgram()); }
