/*
 * Wraps dlopen, dlsym and dlclose in SharedLibrary, keeping the loader's message from each
 * failure, and finds the folders of the running program and of loaded code from /proc/self/exe and
 * dladdr, each ending in "/".
 */
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace orv::platform {
namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // Example: "/usr/lib/libx.so" gives "/usr/lib/"; a name without "/" gives an empty folder.
  return path.substr(0, slash + 1);
}

std::string TakeLoaderMessage() {
  const char* message = dlerror();
  return message ? message : "";
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

bool SharedLibrary::Open(const std::string& path) {
  Close();
  // dlerror returns the last error since it was last called, so calling it first drops any stale
  // message before dlopen.
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    last_load_error_ = TakeLoaderMessage();
    SetLastSystemError(kErrorModuleNotFound);
    return false;
  }
  last_load_error_.clear();
  return true;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  // Clearing the handle lets Close run again, as Open and the destructor do, without a second
  // dlclose.
  handle_ = nullptr;
}

void* SharedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) {
    SetLastSystemError(kErrorInvalidHandle);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    last_load_error_ = TakeLoaderMessage();
    SetLastSystemError(kErrorProcedureNotFound);
  }
  return address;
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the returned length bounds the string.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) {
    SetLastSystemErrorFromErrno(errno);
    return {};
  }
  return FolderOf(std::string(buffer, static_cast<size_t>(length)));
}

std::string FolderOfLoadedCode(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    SetLastSystemError(kErrorModuleNotFound);
    return {};
  }
  char resolved[PATH_MAX];
  // realpath resolves links so the result matches ProgramFolder for the program itself; when it
  // fails, the folder of the loader's own name is returned.
  if (realpath(info.dli_fname, resolved) == nullptr) return FolderOf(info.dli_fname);
  return FolderOf(resolved);
}

bool RegularFileExists(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // A path that exists but is not a regular file, such as a folder, returns false without setting
  // the system error.
  return S_ISREG(status.st_mode);
}

}  // namespace orv::platform
