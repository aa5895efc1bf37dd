// The monitor's views that orvallinectl shows as text: the version-uniformity line
// of the status page and the clients-and-versions table with its row order. One
// implementation, the monitor's; this file only hands orvallinectl's data to it.
#ifndef ORVALLINE_TOOLS_CTL_SHARED_VIEWS_H_
#define ORVALLINE_TOOLS_CTL_SHARED_VIEWS_H_

#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/utl_road.h"

namespace orv::ctl {

struct Uniformity {
  enum class Kind { kNoClients, kUniform, kDiffers } kind = Kind::kNoClients;
  std::string system;  // kDiffers: the first system found to differ (CP932)
  std::string text;    // the status line (CP932)
};
Uniformity FindUniformity(const std::vector<Client>& clients);

struct VersionTableText {
  std::vector<std::string> columns;            // CP932 titles
  std::vector<std::vector<std::string>> rows;  // CP932 cells, in display order
};
// Rows in the server's order, or sorted by `sort_column` (natural order of the
// cells, as the monitor's table sorts).
VersionTableText BuildClientTable(const std::vector<Client>& clients,
                                  std::optional<int> sort_column, bool descending);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_SHARED_VIEWS_H_
