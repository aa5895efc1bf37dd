#include "platform/remote_pipe.h"

#include "platform/system_error.h"

namespace orv::platform {

// Placeholder until the TCP opener lands: every remote host is unreachable.
std::unique_ptr<PipeStream> OpenRemotePipe(const PipeName&) {
  SetLastSystemError(kErrorBadNetPath);
  return nullptr;
}

}  // namespace orv::platform
