// Request handlers of the update store and the file transfer: CheckUpdate (2004),
// GetApsysList (2112), GetApsysUpdateList (2113), AppendUpdate (2114), RemoveUpdate
// (2115) and BeginUpdateDownload (2116).
//
// Each reads its own fixed fields from the request buffer (cursor after the head),
// works on the context's store and download session and leaves its reply in the
// buffer. It returns false, sending nothing, when a field is missing or a text field
// is not terminated within its width.
//
// Thread safety: called on a request thread with the request lock held.
#ifndef ORVALLINE_SERVER_STORE_REQUESTS_H_
#define ORVALLINE_SERVER_STORE_REQUESTS_H_

namespace orv {

struct RequestCall;

bool HandleCheckUpdate(RequestCall& call);
bool HandleGetApsysList(RequestCall& call);
bool HandleGetApsysUpdateList(RequestCall& call);
bool HandleAppendUpdate(RequestCall& call);
bool HandleRemoveUpdate(RequestCall& call);
bool HandleBeginUpdateDownload(RequestCall& call);

}  // namespace orv

#endif  // ORVALLINE_SERVER_STORE_REQUESTS_H_
