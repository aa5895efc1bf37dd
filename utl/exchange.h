// The request round trips shared by all exports: pipe names of the three ways to
// address a server and the agent, request field blocks, the agent and server
// exchanges with their failure codes, the termination test of reply texts and the
// reading of list replies.
//
// Every function that can fail records its failure in the last-error record
// (utl/last_error.h) and reports it through its result. Thread safety: no shared state
// besides the last-error record; every exchange has its own connection and buffer.
#ifndef ORVALLINE_UTL_EXCHANGE_H_
#define ORVALLINE_UTL_EXCHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame.h"

namespace orv::utl {

// The agent's pipe "\\.\PIPE\ZUNQ_LOCAL".
std::string LocalPipeName();
// "\\.\PIPE\ZUNQ_SERVER_" + this computer's name; empty when the name is empty.
std::string ThisComputerServerPipeName();
// "\\NAME\PIPE\ZUNQ_SERVER_NAME"; empty when the name is empty or holds a path
// separator (which would redirect the request to another pipe).
std::string NamedServerPipeName(std::string_view server_name);
// NamedServerPipeName of the server named in this workstation's Settings.ini.
std::string ConfiguredServerPipeName();

// The field blocks of one request, in order. Texts go into zero-filled fields of a
// given width with their NUL; a text that does not fit, or a missing (null) text,
// makes the block set invalid, and the export then refuses the call with 87 before
// anything is sent.
class RequestFields {
 public:
  void AddText(const char* text, uint32_t width);
  void AddU32(uint32_t value);
  void AddU8(uint8_t value);
  void AddZeros(uint32_t count);
  bool valid() const { return valid_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool valid_ = true;
};

// Server road: opens `pipe_name`, sends the 68-byte RequestHead with `code` and the
// fields, and receives the reply into *buffer (cursor at the payload start). On
// failure records 9004 (open, system error), 9005 (append 0 / send system error) or
// 9006 (receive, system error) and returns false.
bool ServerExchange(std::string_view pipe_name, uint32_t code,
                    const RequestFields& fields, FrameBuffer* buffer);

// Agent road: the same with the 12-byte local request head and the codes 8007, 8008
// and 8009.
bool LocalExchange(uint32_t code, const RequestFields& fields, FrameBuffer* buffer);

// True when a received text field of `width` bytes holds a NUL that is not the trail
// byte of a double-byte character.
bool IsTerminated(const uint8_t* field, uint32_t width);

// How one list reply's records become the elements handed back.
struct ListLayout {
  uint32_t wire_size;     // bytes of one record in the reply
  uint32_t element_size;  // bytes of one element handed back
  uint32_t text_width;    // the leading text field, which must be terminated
  uint32_t copy_end;      // bytes text_width..copy_end are copied as they are
};

// Reads a list reply that follows a successful ServerExchange: ReplyHead and count,
// then count records. Sets *count to 0 and *array to null first; on success hands
// back a malloc'ed array (null for an empty list) that the caller frees. Records the
// outcome and returns its code: the reply's result, 9006 for a short reply or an
// unterminated text (nothing stays allocated), 1001 when memory runs out.
uint32_t ReadListReply(FrameBuffer* buffer, const ListLayout& layout, int32_t* count,
                       void** array);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_EXCHANGE_H_
