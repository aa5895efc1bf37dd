#include "tools/ctl/range_check.h"

#include <algorithm>
#include <set>
#include <utility>

namespace orv::ctl {
namespace {

uint64_t Target(const CheckModule& module) { return VersionKey(module.target); }
uint64_t After(const CheckModule& module) { return VersionKey(module.after); }

// The store's order: ascending version after (stable, so equal keys keep their order).
void SortAsStore(std::vector<CheckModule>& modules) {
  std::stable_sort(
      modules.begin(), modules.end(),
      [](const CheckModule& a, const CheckModule& b) { return After(a) < After(b); });
}

// The first module in store order with target <= v < after (the server's pick).
const CheckModule* FindApplicable(const std::vector<CheckModule>& modules, uint64_t v,
                                  size_t* index) {
  for (size_t i = 0; i < modules.size(); ++i) {
    if (Target(modules[i]) <= v && v < After(modules[i])) {
      *index = i;
      return &modules[i];
    }
  }
  return nullptr;
}

// Whether the store ever picks module `m`. The store tries modules by ascending
// version after, so no earlier module covers the version just below m's own version
// after: every module whose range is not empty applies at least there. Only a module
// whose version after is not above its applicable version (the server's load takes
// such an entry from a hand-edited UpdateInfo.ini) never applies.
bool EverApplies(const CheckModule& module) { return Target(module) < After(module); }

}  // namespace

bool SystemCheck::HasProblems() const {
  if (!gaps.empty() || !overlaps.empty() || !unreachable.empty() || !long_chains.empty())
    return true;
  for (const WorkstationFinding& ws : workstations) {
    if (ws.state == WorkstationState::kStranded ||
        ws.state == WorkstationState::kStopsShort || ws.too_long)
      return true;
  }
  return false;
}

std::vector<size_t> BuildChain(const std::vector<CheckModule>& modules,
                               VersionNumber from, size_t limit) {
  std::vector<size_t> chain;
  uint64_t v = VersionKey(from);
  size_t index = 0;
  // Each step raises v (v < after), so the chain ends within modules.size() steps.
  while (chain.size() < limit) {
    const CheckModule* module = FindApplicable(modules, v, &index);
    if (module == nullptr) break;
    chain.push_back(index);
    v = After(*module);
  }
  return chain;
}

SystemCheck CheckSystem(std::vector<CheckModule> modules,
                        const std::vector<CheckWorkstation>& workstations) {
  SortAsStore(modules);
  SystemCheck check;
  uint64_t newest = 0;
  for (const CheckModule& module : modules) newest = std::max(newest, After(module));
  check.newest = VersionOfKey(newest);

  for (const CheckWorkstation& ws : workstations) {
    WorkstationFinding finding;
    finding.name = ws.name;
    finding.version = ws.version;
    finding.reached = ws.version;
    if (VersionKey(ws.version) < newest) {
      std::vector<size_t> chain = BuildChain(modules, ws.version);
      finding.chain_length = chain.size();
      finding.too_long = chain.size() > kMaxChainModules;
      if (chain.empty()) {
        finding.state = WorkstationState::kStranded;
      } else {
        finding.reached = modules[chain.back()].after;
        finding.state = VersionKey(finding.reached) == newest
                            ? WorkstationState::kReaches
                            : WorkstationState::kStopsShort;
      }
    }
    check.workstations.push_back(std::move(finding));
  }

  // Gaps: walk the ranges by applicable version.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const CheckModule& module : modules) {
    if (Target(module) < After(module))
      ranges.emplace_back(Target(module), After(module));
  }
  std::sort(ranges.begin(), ranges.end());
  if (!ranges.empty()) {
    uint64_t covered_to = ranges.front().second;
    for (const auto& [lo, hi] : ranges) {
      if (lo > covered_to)
        check.gaps.push_back({VersionOfKey(covered_to), VersionOfKey(lo)});
      covered_to = std::max(covered_to, hi);
    }
  }

  for (size_t i = 0; i < modules.size(); ++i) {
    for (size_t j = i + 1; j < modules.size(); ++j) {
      uint64_t lo = std::max(Target(modules[i]), Target(modules[j]));
      uint64_t hi = std::min(After(modules[i]), After(modules[j]));
      if (lo < hi) {
        check.overlaps.push_back(
            {modules[i].file, modules[j].file, VersionOfKey(lo), VersionOfKey(hi)});
      }
    }
  }

  for (size_t m = 0; m < modules.size(); ++m) {
    if (!EverApplies(modules[m])) check.unreachable.push_back(modules[m].file);
  }

  // Long chains from every version a workstation runs and every applicable version.
  std::set<uint64_t> starts;
  for (const CheckWorkstation& ws : workstations) starts.insert(VersionKey(ws.version));
  for (const CheckModule& module : modules) starts.insert(Target(module));
  for (uint64_t start : starts) {
    size_t length = BuildChain(modules, VersionOfKey(start)).size();
    if (length > kMaxChainModules)
      check.long_chains.push_back({VersionOfKey(start), length});
  }
  return check;
}

std::vector<CheckModule> WithModule(std::vector<CheckModule> modules,
                                    const CheckModule& added) {
  SortAsStore(modules);
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (After(*it) == After(added)) {
      *it = added;
      return modules;
    }
    if (After(*it) > After(added)) {
      modules.insert(it, added);
      return modules;
    }
  }
  modules.push_back(added);
  return modules;
}

std::vector<std::string> FindingKeys(const SystemCheck& check) {
  auto key = [](const VersionNumber& v) { return FormatVersion(v, 3, 4); };
  std::vector<std::string> keys;
  for (const Gap& gap : check.gaps)
    keys.push_back("gap " + key(gap.from) + "-" + key(gap.to));
  for (const Overlap& overlap : check.overlaps)
    keys.push_back("overlap " + overlap.first + " " + overlap.second);
  for (const std::string& file : check.unreachable) keys.push_back("unreachable " + file);
  for (const LongChain& chain : check.long_chains)
    keys.push_back("long " + key(chain.from) + " " + std::to_string(chain.length));
  for (const WorkstationFinding& ws : check.workstations) {
    if (ws.state == WorkstationState::kStranded) keys.push_back("stranded " + ws.name);
    if (ws.state == WorkstationState::kStopsShort) keys.push_back("short " + ws.name);
  }
  return keys;
}

}  // namespace orv::ctl
