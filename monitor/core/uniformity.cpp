/*
 * Decides whether all connected workstations report the same version of each application system,
 * and turns that verdict into the CP932 status line.
 */
#include "monitor/core/uniformity.h"

#include "monitor/core/text.h"

namespace orv::monitor {

UniformityResult FindVersionDifference(const MonitorData& data) {
  UniformityResult result;
  // With no clients, kind keeps its default kNoClients; with clients, the answer starts as
  // kUniform and only a differing version changes it.
  if (data.clients.empty()) return result;
  result.kind = UniformityResult::Kind::kUniform;
  for (const std::string& name : data.DistinctApsysNames()) {
    const MonitorClientApsys* reference = nullptr;
    for (const MonitorClient& client : data.clients) {
      const MonitorClientApsys* entry = client.FindApsys(name);
      if (entry == nullptr) continue;
      if (reference == nullptr) {
        reference = entry;
      } else if (!(entry->version == reference->version)) {
        result.kind = UniformityResult::Kind::kDiffers;
        result.apsys_name = entry->name;
        return result;
      }
    }
  }
  return result;
}

std::string UniformityText(const UniformityResult& result) {
  switch (result.kind) {
    case UniformityResult::Kind::kNoClients:
      return Sjis("接続中クライアントはありません。");
    case UniformityResult::Kind::kUniform:
      return Sjis("接続クライアントのシステムバージョンは統一されています。");
    case UniformityResult::Kind::kDiffers:
      return FormatText(Sjis("%s バージョンが統一されていません。"), result.apsys_name);
  }
  // Reached only for a kind value outside the enum.
  return {};
}

}  // namespace orv::monitor
