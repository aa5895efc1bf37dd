// Remote pipes over TCP: the opener side. A process that serves pipes runs the network
// listener (see the server), which hands connections to DeliverRemoteConnection.
#ifndef ORVALLINE_PLATFORM_REMOTE_PIPE_H_
#define ORVALLINE_PLATFORM_REMOTE_PIPE_H_

#include <memory>

#include "platform/pipe.h"

namespace orv::platform {

// Opens the pipe `name.name` on the computer `name.host`. Fails with 53 when the host
// does not resolve, cannot be reached or does not answer in time; with 2 when the
// host refuses the connection (it is up, but no server of the system listens); with
// the status the listener answers otherwise (2: no such pipe). With
// kAnswerWithFirstRead the listener's answer, and so its refusals, come with the
// stream's first read instead (PipeStream::DeferOpenAnswer).
std::unique_ptr<PipeStream> OpenRemotePipe(const PipeName& name,
                                           PipeOpenMode mode = PipeOpenMode::kConfirmed);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_REMOTE_PIPE_H_
