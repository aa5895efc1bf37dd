// The agent program with Qt: with a display, a QApplication whose main thread plays
// the hidden main dialog (a 500 ms timer that ends the program once the worker has
// ended) and shows every question of the worker as a window; without a display, the
// run of local/agent_program.h.
#ifndef ORVALLINE_LOCAL_QT_AGENT_GUI_H_
#define ORVALLINE_LOCAL_QT_AGENT_GUI_H_

#include <cstdint>

namespace orv::local {

// Runs the agent; returns the 32-bit exit code.
uint32_t RunAgent(int argc, char** argv);

// The run with a display.
uint32_t RunAgentWithDisplay(int argc, char** argv);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_QT_AGENT_GUI_H_
