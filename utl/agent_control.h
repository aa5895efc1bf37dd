// Starting, stopping and probing the local agent of this workstation.
//
// Thread safety: any thread; the functions record their outcome in the last-error
// record only where noted.
#ifndef ORVALLINE_UTL_AGENT_CONTROL_H_
#define ORVALLINE_UTL_AGENT_CONTROL_H_

#include <cstdint>

namespace orv::utl {

// The agent's single-instance mutex: held while an agent runs, gone once it has shut
// down completely.
inline constexpr char kAgentInstanceMutexName[] = "OrvallineLocal";

// True when the agent pipe can be opened. Records nothing.
bool IsAgentRunning();

// Brings the agent up; records and returns the result (0 once its pipe opens).
uint32_t RunAgent();

// Asks the agent to end and waits at most wait_ms for its process; true when it no
// longer answers at the end. Records nothing.
bool TerminateAgent(uint32_t wait_ms);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_AGENT_CONTROL_H_
