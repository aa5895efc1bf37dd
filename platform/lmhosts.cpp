#include "platform/lmhosts.h"

#include <fstream>
#include <sstream>

#include "platform/cp932.h"
#include "platform/machine_root.h"

namespace orv::platform {

std::vector<std::string> LmhostsComputerNames() {
  std::vector<std::string> names;
  std::ifstream file(FacilityPath(Facility::kLmhosts));
  if (!file) return names;
  std::string line;
  while (std::getline(file, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address, name;
    if (!(fields >> address >> name)) continue;
    std::string cp932_name;
    if (!cp932::FromUtf8(name, &cp932_name)) continue;
    bool known = false;
    for (const std::string& existing : names)
      known = known || cp932::EqualsNoCase(existing, cp932_name);
    if (!known) names.push_back(std::move(cp932_name));
  }
  return names;
}

}  // namespace orv::platform
