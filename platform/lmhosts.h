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

// One line of the file that names a computer.
struct LmhostsEntry {
  std::string address;  // as written (not checked here)
  std::string name;     // CP932
};

// Every entry in file order, repeats included. Lines without an address and a name
// and names that do not convert to CP932 are left out; a missing file gives none.
std::vector<LmhostsEntry> ReadLmhostsEntries();

// The names (CP932) in file order, each once (compared without regard to case).
std::vector<std::string> LmhostsComputerNames();

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_LMHOSTS_H_
