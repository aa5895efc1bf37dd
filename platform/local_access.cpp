/*
 * Checks whether a pipe client may be served: it must be local and run as the serving user or as
 * root.
 */
#include "platform/local_access.h"

#include <unistd.h>

namespace orv::platform {

uint32_t CurrentUserId() { return static_cast<uint32_t>(getuid()); }

bool IsSameUserOrRoot(const PipePeer& peer, uint32_t serving_uid) {
  // Remote peers are refused before the uid is looked at.
  if (peer.remote) return false;
  return peer.uid == serving_uid || peer.uid == 0;
}

}  // namespace orv::platform
