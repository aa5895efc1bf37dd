// The version-range check of one application system's update chains: which
// workstations reach the newest version, which are stranded, where the modules'
// version ranges leave gaps or overlap, which modules can never apply, and which
// chains are longer than one download can carry.
//
// A module applies to an installed version v when target <= v < after; the store
// picks the first such module in its order (ascending version after), and a chain
// repeats that pick from each module's version after, exactly as the server builds a
// download. Pure functions of their arguments; callable from any thread.
#ifndef ORVALLINE_TOOLS_CTL_RANGE_CHECK_H_
#define ORVALLINE_TOOLS_CTL_RANGE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"

namespace orv::ctl {

// The most modules one download carries: the download reply (a 44-byte head, 296
// bytes per module and the seal: 108 bytes and 32 per module) must fit one frame of
// 65536 bytes.
inline constexpr size_t kMaxChainModules = 199;

// Versions as one ordered number: versionHigh in the upper 32 bits.
inline uint64_t VersionKey(const VersionNumber& version) {
  return (uint64_t{version.versionHigh} << 32) | version.versionLow;
}
inline VersionNumber VersionOfKey(uint64_t key) {
  return {static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
}

// One module of the store, as the server lists it (ascending version after).
struct CheckModule {
  std::string file;  // CP932
  VersionNumber target;
  VersionNumber after;
};

// One workstation that runs the system, at its installed version.
struct CheckWorkstation {
  std::string name;  // CP932
  VersionNumber version;
};

enum class WorkstationState {
  kCurrent,     // at or above the newest version: nothing to do
  kReaches,     // its chain ends at the newest version
  kStopsShort,  // its chain ends below the newest version (a gap above it)
  kStranded,    // below the newest version and no module applies to it
};

struct WorkstationFinding {
  std::string name;
  VersionNumber version;
  WorkstationState state = WorkstationState::kCurrent;
  VersionNumber reached;    // the version at the end of its chain
  size_t chain_length = 0;  // modules in its chain
  bool too_long = false;    // chain_length > kMaxChainModules
};

// Versions [from, to) that no module applies to, below the newest version and above
// the lowest applicable version.
struct Gap {
  VersionNumber from;
  VersionNumber to;
};

// Two modules whose ranges share the versions [from, to); for those versions the
// store applies `first` (the lower version after).
struct Overlap {
  std::string first;
  std::string second;
  VersionNumber from;
  VersionNumber to;
};

// A chain longer than one download carries, from `from` (a workstation's version or
// a module's applicable version).
struct LongChain {
  VersionNumber from;
  size_t length = 0;
};

struct SystemCheck {
  VersionNumber newest;  // the highest version after of the store; 0 without modules
  std::vector<WorkstationFinding> workstations;  // in the order given
  std::vector<Gap> gaps;                         // ascending
  std::vector<Overlap> overlaps;                 // by first, then second module
  std::vector<std::string> unreachable;          // files of modules that never apply
  std::vector<LongChain> long_chains;            // ascending start version

  // Whether anything needs the administrator: a gap, an overlap, an unreachable
  // module, a long chain, or a workstation that is stranded or stops short.
  bool HasProblems() const;
};

// The chain the store builds from `from` (indices into `modules`), stopping after
// `limit` modules.
std::vector<size_t> BuildChain(const std::vector<CheckModule>& modules,
                               VersionNumber from, size_t limit = SIZE_MAX);

// Checks one system. `modules` in store order (ascending version after; any order is
// accepted and sorted the same way, as the store would keep it).
SystemCheck CheckSystem(std::vector<CheckModule> modules,
                        const std::vector<CheckWorkstation>& workstations);

// The store with `added` put in as the server would: it replaces the module of the
// same version after, else it goes before the first module with a higher one.
std::vector<CheckModule> WithModule(std::vector<CheckModule> modules,
                                    const CheckModule& added);

// One line per finding in a stable, comparable form (used to tell what an addition
// would change): "gap A-B", "overlap F1 F2", "unreachable F", "long A N",
// "stranded NAME", "short NAME".
std::vector<std::string> FindingKeys(const SystemCheck& check);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_RANGE_CHECK_H_
