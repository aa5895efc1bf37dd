// Starting, stopping and probing the server on this computer, in service mode through
// the service manager and otherwise as a plain process.
//
// Thread safety: any thread; the functions record their outcome in the last-error
// record only where noted.
#ifndef ORVALLINE_UTL_SERVER_CONTROL_H_
#define ORVALLINE_UTL_SERVER_CONTROL_H_

#include <cstdint>

namespace orv::utl {

// The service the server runs as in service mode.
inline constexpr char kServerServiceName[] = "OrvallineServerService";

// True when the server pipe of this computer can be opened. Records nothing.
bool IsServerRunning();

// Brings the server up; records and returns the result (0 once its pipe opens).
uint32_t RunServer();

// Asks the server to end, waiting at most wait_ms per step; true when it no longer
// answers at the end. Records nothing.
bool TerminateServer(uint32_t wait_ms);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_SERVER_CONTROL_H_
