// The library's last-error record: one per process, shared by all threads, holding
// the code, the extended code and the composed message of the last export call.
//
// Thread safety: every function may be called from any thread; the record is guarded
// by a lock held only while it is read or written, never across a request.
#ifndef ORVALLINE_UTL_LAST_ERROR_H_
#define ORVALLINE_UTL_LAST_ERROR_H_

#include <cstdint>

namespace orv::utl {

// Records a result and returns `code`. The message is empty for 0 and otherwise the
// composed message of code and extended code; when composing fails (out of memory)
// it is the text of code 1001.
uint32_t SetLibraryError(uint32_t code, uint32_t extended);

// Entry of every export except the last-error ones: records (0, 0) and clears the
// thread's system error, so that a later system error really comes from this call.
void BeginExportCall();

uint32_t LastErrorCode();
uint32_t LastExtendedCode();
// Copies the message and its NUL into `buffer` when not null; returns its length.
uint32_t CopyLastErrorMessage(char* buffer);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_LAST_ERROR_H_
