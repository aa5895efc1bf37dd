/*
 * Loads the client library at run time and fills one function pointer for each name of the table
 * from its exported symbols. Bind picks a file through LibraryCandidate and hands it to BindPath.
 * BindPath releases any earlier binding first, so pointers from two loads never mix, and Release
 * clears every pointer before closing the library.
 */
#include "monitor/core/utl_library.h"

#include <algorithm>
#include <vector>

namespace orv::monitor {

std::string CUtlLibrary::LibraryCandidate() {
  const std::string folder = platform::ProgramFolder();
  // Without a known program folder, the plain name is left to the loader's search.
  if (!folder.empty()) {
    for (const std::string& candidate :
         {folder + kUtlLibraryFileName, folder + "../lib/" + kUtlLibraryFileName}) {
      if (platform::RegularFileExists(candidate)) return candidate;
    }
  }
  return kUtlLibraryFileName;
}

bool CUtlLibrary::Bind() { return BindPath(LibraryCandidate()); }

bool CUtlLibrary::BindPath(const std::string& path) {
  Release();
  // Cleared so that it only describes this attempt.
  bind_error_.clear();
  if (!library_.Open(path)) {
    bind_error_ = library_.LastLoadError();
    return false;
  }
  bool complete = true;
// Each name is looked up, but only the first missing one is recorded.
#define ORV_MONITOR_UTL_BIND(name)                                    \
  name = reinterpret_cast<decltype(&::name)>(library_.Symbol(#name)); \
  if (name == nullptr && complete) {                                  \
    complete = false;                                                 \
    bind_error_ = std::string("missing ") + #name;                    \
  }
  ORV_MONITOR_UTL_NAMES(ORV_MONITOR_UTL_BIND)
#undef ORV_MONITOR_UTL_BIND
  if (!complete) Release();
  return complete;
}

void CUtlLibrary::Release() {
  ClearPointers();
  library_.Close();
}

void CUtlLibrary::ClearPointers() {
#define ORV_MONITOR_UTL_CLEAR(name) name = nullptr;
  ORV_MONITOR_UTL_NAMES(ORV_MONITOR_UTL_CLEAR)
#undef ORV_MONITOR_UTL_CLEAR
}

std::string CUtlLibrary::LastErrorMessage() const {
  if (!IsBound()) return {};
  // Called with null, it answers the message length.
  uint32_t length = ZUNQ_GetLastErrorMessage(nullptr);
  // Length plus one as asked for, but never less than the 256 bytes that hold any
  // message, so that a message changed by another thread between the two calls
  // cannot overrun the buffer.
  std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(length) + 1, 256), '\0');
  ZUNQ_GetLastErrorMessage(buffer.data());
  // The last byte is set to zero whatever the second call wrote.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

const std::vector<const char*>& UtlLibraryNames() {
  static const std::vector<const char*> names = {
#define ORV_MONITOR_UTL_NAME(name) #name,
      ORV_MONITOR_UTL_NAMES(ORV_MONITOR_UTL_NAME)
#undef ORV_MONITOR_UTL_NAME
  };
  return names;
}

}  // namespace orv::monitor
