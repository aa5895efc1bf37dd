// The binding handle of the setup library: libOrvallineUtl.so loaded at run time from
// a folder, with every export of its C header resolved by name.
//
// Ownership: a UtlBinding owns the loaded library; the function pointers are valid
// while it lives. Thread safety: one binding belongs to one thread at a time.
#ifndef ORVALLINE_SETUP_UTL_BINDING_H_
#define ORVALLINE_SETUP_UTL_BINDING_H_

#include <memory>
#include <string>

#include "platform/shared_library.h"
#include "utl/OrvallineUtl.h"
#include "utl/export_table.h"

namespace orv::setup {

// One pointer per export, each of its declared type.
struct UtlFunctions {
#define ORV_SETUP_UTL_POINTER(name) decltype(&::name) name = nullptr;
  ORV_UTL_EXPORTS(ORV_SETUP_UTL_POINTER)
#undef ORV_SETUP_UTL_POINTER
};

struct UtlBinding {
  std::string folder;  // with a trailing "/", or empty
  platform::SharedLibrary library;
  UtlFunctions functions;
};

// The library file name that a binding loads.
inline constexpr char kUtlLibraryName[] = "libOrvallineUtl.so";

// Loads folder + kUtlLibraryName (the plain name when `folder` is empty) and resolves
// every export. Null when the library cannot be loaded or a name is missing; the
// reason goes to the debug output.
std::unique_ptr<UtlBinding> BindUtl(const std::string& folder);

}  // namespace orv::setup

#endif  // ORVALLINE_SETUP_UTL_BINDING_H_
