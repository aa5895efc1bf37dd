// Pieces every group of exported functions uses: the catch-all boundary, the shapes
// of the probe and stop exports, and the recording of a reply that is only a
// ReplyHead.
//
// Thread safety: as the last-error record (utl/last_error.h): per thread.
#ifndef ORVALLINE_UTL_EXPORT_SUPPORT_H_
#define ORVALLINE_UTL_EXPORT_SUPPORT_H_

#include <cstdint>

#include "common/error_codes.h"
#include "common/frame.h"
#include "utl/last_error.h"

namespace orv::utl {

// The code recorded for a missing or too long text or a missing output.
inline constexpr uint32_t kInvalidParameter = 87;

// Runs `body` (which records its own outcome) and returns its code; an exception
// (only std::bad_alloc can arise) is recorded and returned as 1001.
template <typename Body>
uint32_t Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return SetLibraryError(kErrNoMemory, 0);
  }
}

// The answer of the peer recorded as it stands.
inline ErrorPair AsAnswered(uint32_t result, uint32_t detail) { return {result, detail}; }

// A probe export: starts the call, returns 1 when `probe` says yes and 0 otherwise or
// on an exception. Records nothing.
template <typename Probe>
int32_t ProbeExport(Probe probe) {
  BeginExportCall();
  try {
    return probe() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// A stop export: starts the call, returns 1 when `stop` reports the program gone and
// 0 otherwise or on an exception; records 0 either way.
template <typename Stop>
int32_t StopExport(Stop stop) {
  BeginExportCall();
  int32_t stopped = 0;
  try {
    stopped = stop() ? 1 : 0;
  } catch (...) {
    stopped = 0;
  }
  SetLibraryError(0, 0);
  return stopped;
}

// Takes the ReplyHead from `buffer` and records what `map` makes of its result and
// detail; records `receive_error` when the answer is too short. Returns the code.
template <typename Map>
uint32_t RecordReplyHead(FrameBuffer* buffer, uint32_t receive_error, Map map) {
  ReplyHead head;
  if (!head.TakeFrom(buffer)) return SetLibraryError(receive_error, 0);
  ErrorPair pair = map(head.result, head.extended);
  return SetLibraryError(pair.code, pair.extended);
}

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_EXPORT_SUPPORT_H_
