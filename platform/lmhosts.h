// The computer names this computer knows from its LMHOSTS file (the machine root's
// computer-name map: lines of an address, white space and a name; "#" starts a
// comment). Used to offer computers for choosing a server.
//
// Thread safety: reads the file anew on every call; any thread.
#ifndef ORVALLINE_PLATFORM_LMHOSTS_H_
#define ORVALLINE_PLATFORM_LMHOSTS_H_

#include <string>
#include <vector>

namespace orv::platform {

// The names (CP932) in file order, each once (compared without regard to case).
// Names that do not convert to CP932 are left out; a missing file gives no names.
std::vector<std::string> LmhostsComputerNames();

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_LMHOSTS_H_
