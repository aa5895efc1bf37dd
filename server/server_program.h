// The server program: single-instance guard, plain-process or service run.
#ifndef ORVALLINE_SERVER_SERVER_PROGRAM_H_
#define ORVALLINE_SERVER_SERVER_PROGRAM_H_

#include <cstdint>

namespace orv {

// Mutex names of the single-instance guard.
inline constexpr char kServerMultiRunMutex[] = "OrvallineServerMultiRunCheck";
inline constexpr char kServerMutex[] = "OrvallineServer";

// Runs the whole program and returns its exit code: 0 after a normal end, 2001 when
// the guard cannot be created, 2002 when another server runs, otherwise the code that
// ended the start-up. With "ServiceMode" = 1 the run happens under the service
// manager; a process not started as the service ends at once with 0.
uint32_t RunServerProgram();

}  // namespace orv

#endif  // ORVALLINE_SERVER_SERVER_PROGRAM_H_
