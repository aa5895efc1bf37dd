// Shared libraries loaded at run time by name (the design's LoadLibraryEx and
// GetProcAddress), and the folders of the running program and of loaded code.
//
// Paths here are UTF-8 (native) paths: they name files of the installation, never
// texts that came from a peer.
//
// Failure: Open and Symbol return false / null and set the thread's last system
// error (platform/system_error.h): 126 (module not found) when the library cannot be
// loaded, 127 (procedure not found) when a name is missing. The dynamic loader's own
// message is kept for the debug output (LastLoadError).
//
// Thread safety: a SharedLibrary object is not shared between threads without a lock
// of the caller; the free functions may be called from any thread.
#ifndef ORVALLINE_PLATFORM_SHARED_LIBRARY_H_
#define ORVALLINE_PLATFORM_SHARED_LIBRARY_H_

#include <cstdint>
#include <string>

namespace orv::platform {

inline constexpr uint32_t kErrorModuleNotFound = 126;
inline constexpr uint32_t kErrorProcedureNotFound = 127;

// One loaded library. The object owns its handle and unloads it when destroyed or
// closed; symbols taken from it are invalid afterwards.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at `path` (a path with "/" or a plain name that the loader
  // searches for) with every symbol resolved now and kept local to this handle.
  // Closes what the object held before.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // The address of the exported `name`, or null (last error 127) when it is missing.
  void* Symbol(const char* name) const;

  // The loader's message of the last failed Open or Symbol of this object.
  const std::string& LastLoadError() const { return last_load_error_; }

 private:
  void* handle_ = nullptr;
  mutable std::string last_load_error_;
};

// The folder (with a trailing "/") of the running program's resolved file, or empty.
std::string ProgramFolder();

// The folder (with a trailing "/") of the loaded file that holds `address` (a
// function or object of a shared library or of the program), or empty when the
// loader cannot tell.
std::string FolderOfLoadedCode(const void* address);

// True when `path` names an existing regular file (symbolic links followed).
bool RegularFileExists(const std::string& path);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_SHARED_LIBRARY_H_
