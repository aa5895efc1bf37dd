// The agent's lists of running watches: application processes (ProcessWatchList),
// update downloads (UpdateDownloadList) and updater processes (UpdaterWatchList).
//
// Each list is owned by AgentContext, created empty at start-up and destroyed at
// shutdown after the request loop has ended; destroying a list stops the threads of
// its entries. Entries are added and removed under AgentLock, as
// local/watch_entries.h describes.
#ifndef ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_
#define ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/process_watch.h"  // ProcessWatchList
#include "local/update_lists.h"   // UpdateDownloadList, UpdaterWatchList

#endif  // ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_
