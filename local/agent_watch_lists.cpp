#include "local/agent_watch_lists.h"

// The lists live in local/process_watch.cpp and local/update_lists.cpp.
