// Remote pipes over TCP: the opener side. A process that serves pipes runs the network
// listener (see the server), which hands connections to DeliverRemoteConnection.
#ifndef ORVALLINE_PLATFORM_REMOTE_PIPE_H_
#define ORVALLINE_PLATFORM_REMOTE_PIPE_H_

#include <memory>

#include "platform/pipe.h"
#include "platform/registry.h"

namespace orv::platform {

// Opens the pipe `name.name` on the computer `name.host`. Fails with 53 when the host
// does not resolve, cannot be reached or does not answer in time; with 2 when the
// host refuses the connection (it is up, but no server of the system listens); with
// the status the listener answers otherwise (2: no such pipe). With
// kAnswerWithFirstRead the listener's answer, and so its refusals, come with the
// stream's first read instead (PipeStream::DeferOpenAnswer). The network settings
// come from `registry` when given (the look that also gave this computer's name),
// else from a look of their own.
std::unique_ptr<PipeStream> OpenRemotePipe(const PipeName& name,
                                           PipeOpenMode mode = PipeOpenMode::kConfirmed,
                                           const RegistrySnapshot* registry = nullptr);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_REMOTE_PIPE_H_
