// The client list of a server, whole: in pages (GetClientListPage) from a server that
// knows them, else with the one GetClientList request, whose reply holds at most
// 2,047 names.
//
// Records its outcome in the last-error record. Thread safety: as every exchange
// (own connections and buffers).
#ifndef ORVALLINE_UTL_CLIENT_LIST_H_
#define ORVALLINE_UTL_CLIENT_LIST_H_

#include <cstdint>
#include <string>

#include "utl/OrvallineUtl.h"

namespace orv::utl {

inline constexpr uint32_t kGetClientListRequest = 2117;
inline constexpr uint32_t kGetClientListPageRequest = 2119;
// Names a page request asks for (0: as many as one frame holds).
inline constexpr uint32_t kClientPageSize = 0;
// A server that keeps handing out pages is cut off here (a list of 40-byte elements
// of that many names is 160 MiB).
inline constexpr uint32_t kMaxListedClients = 4u << 20;

// Sets *count to 0 and *list to null first; on success hands back a malloc'ed array
// (null for an empty list) the caller frees. A server that leaves the first page
// request unanswered (a server of the original catalogue, or one with ListPaging 0)
// is asked with GetClientList instead. Names that come twice (a workstation that
// left and came back while the pages were read) are listed once. Failures: those
// of the exchange (9004, 9005, 9006), the server's result code, 9006 for a page that
// is short, holds an unterminated name or promises more without moving on, 1001 when
// memory runs out.
uint32_t FetchClientList(const std::string& pipe, int32_t* count,
                         ClientListElement** list);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_CLIENT_LIST_H_
