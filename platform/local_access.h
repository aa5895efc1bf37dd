// Who may use a process's local request pipe.
//
// A program that serves requests on behalf of one logged-on user (the agent) answers
// only local clients that run as the same user as the serving process, or as root.
// Remote clients and processes of other users are refused.
//
// Thread safety: pure functions; any thread.
#ifndef ORVALLINE_PLATFORM_LOCAL_ACCESS_H_
#define ORVALLINE_PLATFORM_LOCAL_ACCESS_H_

#include <cstdint>

#include "platform/pipe.h"

namespace orv::platform {

// The user id of this process.
uint32_t CurrentUserId();

// True when `peer` is a local client running as `serving_uid` or as root.
bool IsSameUserOrRoot(const PipePeer& peer, uint32_t serving_uid);

// IsSameUserOrRoot with this process's user.
inline bool IsSameUserOrRoot(const PipePeer& peer) {
  return IsSameUserOrRoot(peer, CurrentUserId());
}

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_LOCAL_ACCESS_H_
