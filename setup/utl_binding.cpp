/*
 * Loads the utility library from a folder and resolves each of its exports into a new binding. Any
 * failure returns null and writes the loader's message to the debug output.
 */
#include "setup/utl_binding.h"

#include "platform/cp932.h"
#include "platform/event_log.h"

namespace orv::setup {

std::unique_ptr<UtlBinding> BindUtl(const std::string& folder) {
  auto binding = std::make_unique<UtlBinding>();
  binding->folder = folder;
  // An empty folder loads the bare file name, so the loader's search path decides. Otherwise the
  // name is appended directly, so the folder must end in "/".
  const std::string path = folder.empty() ? kUtlLibraryName : folder + kUtlLibraryName;
  if (!binding->library.Open(path)) {
    platform::DebugOutput(cp932::FromUtf8("setup: " + binding->library.LastLoadError()));
    return nullptr;
  }
// A single missing export fails the whole binding, and the partly filled binding is discarded on
// return.
#define ORV_SETUP_UTL_BIND(name)                                           \
  binding->functions.name =                                                \
      reinterpret_cast<decltype(&::name)>(binding->library.Symbol(#name)); \
  if (binding->functions.name == nullptr) {                                \
    platform::DebugOutput(                                                 \
        cp932::FromUtf8("setup: " + binding->library.LastLoadError()));    \
    return nullptr;                                                        \
  }
  ORV_UTL_EXPORTS(ORV_SETUP_UTL_BIND)
#undef ORV_SETUP_UTL_BIND
  return binding;
}

}  // namespace orv::setup
