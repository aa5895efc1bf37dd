// OrvallineLocal: the resident workstation agent.
#include "platform/process.h"
#ifdef ORV_LOCAL_WITH_QT
#include "local/qt/agent_gui.h"
#else
#include "local/agent_program.h"
#endif

int main(int argc, char** argv) {
  // Each watched application takes two descriptors; a failure keeps the usual limit.
  orv::platform::RaiseOpenFileLimit();
#ifdef ORV_LOCAL_WITH_QT
  return orv::platform::ReportExitCode(orv::local::RunAgent(argc, argv));
#else
  return orv::platform::ReportExitCode(orv::local::RunAgentWithoutDisplay(argc, argv));
#endif
}
