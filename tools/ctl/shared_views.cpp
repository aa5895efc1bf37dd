// Interim: the monitor's shared core is not on this branch yet; these follow its
// rules and are replaced by calls into monitor/core when it arrives.
#include "tools/ctl/shared_views.h"

#include <algorithm>
#include <numeric>

#include "platform/cp932.h"

namespace orv::ctl {
namespace {

// System names in first-seen order, clients first and then each client's systems; names equal
// under cp932::EqualsNoCase count once, keeping the spelling seen first.
std::vector<std::string> DistinctSystems(const std::vector<Client>& clients) {
  std::vector<std::string> names;
  for (const Client& client : clients) {
    for (const ClientSystem& system : client.systems) {
      bool known = false;
      for (const std::string& name : names)
        known = known || cp932::EqualsNoCase(name, system.name);
      if (!known) names.push_back(system.name);
    }
  }
  return names;
}

// The client's first system whose name matches ignoring case, or nullptr when the client does not
// run it.
const ClientSystem* FindSystem(const Client& client, const std::string& name) {
  for (const ClientSystem& system : client.systems) {
    if (cp932::EqualsNoCase(system.name, name)) return &system;
  }
  return nullptr;
}

// Natural order as -1, 0 or 1: commas are dropped, digit runs compare by value, other bytes as
// unsigned, and an empty cell sorts before any non-empty one. Example: "3.10" against "3.9"
// matches "3" and ".", then the run 10 is longer than 9, so the result is 1.
int CompareCellsInterim(std::string a, std::string b) {
  a.erase(std::remove(a.begin(), a.end(), ','), a.end());
  b.erase(std::remove(b.begin(), b.end(), ','), b.end());
  if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // Leading zeros go, so "007" equals "7"; an all-zero run has no non-zero digit, npos is
      // clamped to the size and the run becomes empty.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      // Without leading zeros the longer digit run is the larger number, so runs of any length
      // compare without converting them to integers.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (na != nb) return na < nb ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1
                                                                                   : 1;
      ++i;
      ++j;
    }
  }
  // All compared parts were equal and one text goes on: the longer one sorts after.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

// For each system the first client that runs it sets the reference version, and the first later
// client with another version returns kDiffers naming that system. Clients without the system are
// skipped. No clients keeps kNoClients.
Uniformity FindUniformity(const std::vector<Client>& clients) {
  Uniformity result;
  if (clients.empty()) {
    result.text = cp932::FromUtf8("接続中クライアントはありません。");
    return result;
  }
  for (const std::string& name : DistinctSystems(clients)) {
    const ClientSystem* reference = nullptr;
    for (const Client& client : clients) {
      const ClientSystem* system = FindSystem(client, name);
      if (system == nullptr) continue;
      if (reference == nullptr) {
        reference = system;
      } else if (!(system->version == reference->version)) {
        result.kind = Uniformity::Kind::kDiffers;
        result.system = system->name;
        result.text = system->name + cp932::FromUtf8(" バージョンが統一されていません。");
        return result;
      }
    }
  }
  result.kind = Uniformity::Kind::kUniform;
  result.text =
      cp932::FromUtf8("接続クライアントのシステムバージョンは統一されています。");
  return result;
}

VersionTableText BuildClientTable(const std::vector<Client>& clients,
                                  std::optional<int> sort_column, bool descending) {
  VersionTableText table;
  std::vector<std::string> systems = DistinctSystems(clients);
  table.columns.push_back(cp932::FromUtf8("接続コンピュータ"));
  table.columns.insert(table.columns.end(), systems.begin(), systems.end());
  std::vector<std::vector<std::string>> rows;
  for (const Client& client : clients) {
    std::vector<std::string> row{client.name};
    for (const std::string& name : systems) {
      const ClientSystem* system = FindSystem(client, name);
      row.push_back(system == nullptr ? std::string()
                                      : FormatVersion(system->version, system->notation,
                                                      system->division));
    }
    rows.push_back(std::move(row));
  }
  // The sort works on row indices, and stable_sort keeps the server's order among rows whose cells
  // compare equal.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // No column, a negative one or one past the last leaves the server's order; column 0 sorts by
  // client name.
  if (sort_column && *sort_column >= 0 &&
      static_cast<size_t>(*sort_column) < table.columns.size()) {
    size_t c = static_cast<size_t>(*sort_column);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      int cmp = CompareCellsInterim(rows[x][c], rows[y][c]);
      // Descending reverses the strict comparison, so equal cells still keep their server order.
      return descending ? cmp > 0 : cmp < 0;
    });
  }
  for (size_t index : order) table.rows.push_back(rows[index]);
  return table;
}

}  // namespace orv::ctl
