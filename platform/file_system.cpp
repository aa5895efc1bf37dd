/*
 * Maps the program's CP932 paths onto POSIX calls. Each public function first converts its path
 * with NativePath, then calls the system and turns errno or a chosen code into the thread's last
 * system error, returning false or an empty result. CopyFile, ReplaceFileContent and
 * WritePrivateFile share one route for all-or-nothing writes: CreateReplacementTemp makes a new
 * hidden file beside the target, the content is written and fsynced, and a rename puts it in
 * place, with the temporary file removed on failure; IsReplacementTempName recognises those names.
 * File owns one descriptor, with -1 meaning closed. The only shared state is the atomic counter in
 * UniqueSeed.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// Records `code` as the last system error and returns false, so a bool function can end with
// `return Fail(...)`.
bool Fail(uint32_t code) {
  SetLastSystemError(code);
  return false;
}

// Must run straight after the failing call, before anything else can change errno.
bool FailErrno() {
  SetLastSystemErrorFromErrno(errno);
  return false;
}

// lstat of a native path; false (with the system error) when nothing is there.
bool LinkStat(const std::string& native, struct stat* st) {
  // lstat does not follow a symbolic link, so a dangling link still counts as something being
  // there.
  if (lstat(native.c_str(), st) != 0) return FailErrno();
  return true;
}

// The folder part of a native path ("." when there is none), for temporary names
// beside a file.
std::string NativeFolderOf(const std::string& native) {
  // Examples: "a/b/c" gives "a/b", "/c" gives "/" (slash at index 0), and "c" gives ".".
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// Rename without replacing an existing destination. Falls back to a check before a
// plain rename on file systems without RENAME_NOREPLACE.
bool RenameNoReplace(const std::string& from, const std::string& to,
                     uint32_t exists_code) {
  // With RENAME_NOREPLACE the existence check and the rename are one atomic step.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // The caller chooses the code for an existing destination: 183 from MovePath, 80 from CopyFile.
  if (errno == EEXIST) return Fail(exists_code);
  // EINVAL and ENOSYS mean the flag is not supported, so only these two fall through to the
  // check-and-rename path.
  if (errno != EINVAL && errno != ENOSYS) return FailErrno();
  struct stat st;
  // Any object at `to`, including a dangling link, counts as existing.
  if (lstat(to.c_str(), &st) == 0) return Fail(exists_code);
  if (rename(from.c_str(), to.c_str()) != 0) return FailErrno();
  return true;
}

// A number that differs between calls, threads and processes, to start the search
// for an unused temporary name.
unsigned UniqueSeed() {
  // The counter is shared by all threads. fetch_add gives each call in the process its own value
  // even within one nanosecond, and the shifted pid separates processes.
  static std::atomic<unsigned> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(now.tv_sec) ^
         (static_cast<unsigned>(getpid()) << 8) ^ (counter.fetch_add(1) * 7919u);
}

}  // namespace

// Creates a new file "<folder>/.<name>.<hex>" for writing a copy before it is renamed
// into place; returns its descriptor or -1.
int CreateReplacementTemp(const std::string& native_to, uint32_t mode,
                          std::string* temp_path) {
  const std::string folder = NativeFolderOf(native_to);
  size_t slash = native_to.find_last_of('/');
  const std::string name =
      slash == std::string::npos ? native_to : native_to.substr(slash + 1);
  unsigned seed = UniqueSeed();
  // Up to 100 names are tried. Only EEXIST leads to another attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    // Each attempt adds a multiple of 2654435761 (wrapping modulo 2^32), so attempts are far
    // apart. %08x gives exactly eight lower-case hex digits, the form IsReplacementTempName
    // checks. Example: target "/d/a.txt" with seed 1 on attempt 0 gives "/d/.a.txt.00000001".
    std::snprintf(suffix, sizeof(suffix), ".%08x", seed + attempt * 2654435761u);
    *temp_path = folder + "/." + name + suffix;
    // O_EXCL makes open fail instead of opening any existing object, including a link.
    int fd = open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    // A different error would repeat for every name, so the loop stops.
    if (errno != EEXIST) break;
  }
  // errno here comes from the last open call.
  SetLastSystemErrorFromErrno(errno);
  return -1;
}

namespace {

// Copies in 64 KiB chunks until read returns 0 and retries interrupted reads. A failing write has
// already set the error inside WriteToDescriptor.
bool CopyContents(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    if (n == 0) return true;
    if (!WriteToDescriptor(out, std::string_view(buffer, static_cast<size_t>(n))))
      return false;
  }
}

// The CP932 form of a native folder path with a trailing "/"; empty on failure.
std::string Cp932Folder(const std::string& native) {
  // Rejecting empty input here also keeps text.back() from being called on an empty string.
  if (native.empty()) {
    SetLastSystemError(kErrorPathNotFound);
    return {};
  }
  std::string text;
  if (!cp932::FromUtf8(native, &text)) return {};
  // Both "/tmp" and "/tmp/" end up as "/tmp/".
  if (text.back() != '/') text += '/';
  return text;
}

}  // namespace

bool NativePath(std::string_view cp932_path, std::string* native) {
  // Cleared first, so `native` is empty after any failure that happens before the conversion.
  native->clear();
  if (cp932_path.empty()) return Fail(kErrorPathNotFound);
  // An embedded NUL would silently cut c_str() short and name a different path, so the path is
  // refused with 123.
  if (cp932_path.find('\0') != std::string_view::npos) return Fail(kErrorInvalidName);
  return cp932::ToUtf8(cp932_path, native);
}

bool PathExists(std::string_view path) {
  std::string native;
  struct stat st;
  return NativePath(path, &native) && LinkStat(native, &st);
}

bool IsFolder(std::string_view path) {
  std::string native;
  struct stat st;
  if (!NativePath(path, &native)) return false;
  // stat follows links, so a dangling link fails here and is not a folder.
  if (stat(native.c_str(), &st) != 0) return FailErrno();
  return S_ISDIR(st.st_mode);
}

bool IsFile(std::string_view path) {
  std::string native;
  struct stat st;
  if (!NativePath(path, &native) || !LinkStat(native, &st)) return false;
  // A link whose target cannot be stat'ed is reported as a file. Otherwise st now describes the
  // target, so a link to a folder is not a file.
  if (S_ISLNK(st.st_mode) && stat(native.c_str(), &st) != 0) return true;  // dangling
  return !S_ISDIR(st.st_mode);
}

bool StatPath(std::string_view path, FileInfo* info) {
  std::string native;
  struct stat st;
  if (!NativePath(path, &native)) return false;
  if (stat(native.c_str(), &st) != 0) return FailErrno();
  info->is_folder = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  // Only the owner's write bit is checked. The group and other bits, and the caller's actual
  // access, play no part.
  info->is_read_only = (st.st_mode & S_IWUSR) == 0;
  info->size = static_cast<uint64_t>(st.st_size);
  info->modified_time = st.st_mtim.tv_sec;
  info->access_time = st.st_atim.tv_sec;
  info->change_time = st.st_ctim.tv_sec;
  // Example: 5 s and 20 ns give 5000000020.
  info->modified_time_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  info->change_time_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  info->file_id = static_cast<uint64_t>(st.st_ino);
  info->volume_id = static_cast<uint64_t>(st.st_dev);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  info->mode = st.st_mode & 07777;
  return true;
}

bool GetFileSize(std::string_view path, uint64_t* size) {
  FileInfo info;
  if (!StatPath(path, &info)) return false;
  // A folder's st_size is not a content size, so folders fail with 5.
  if (info.is_folder) return Fail(kErrorAccessDenied);
  *size = info.size;
  return true;
}

bool GetModifiedTime(std::string_view path, int64_t* seconds) {
  FileInfo info;
  if (!StatPath(path, &info)) return false;
  *seconds = info.modified_time;
  return true;
}

bool IsSameFile(std::string_view a, std::string_view b) {
  std::string native_a;
  std::string native_b;
  if (!NativePath(a, &native_a) || !NativePath(b, &native_b)) return false;
  struct stat st_a;
  struct stat st_b;
  // Both paths are followed through links. Because of short-circuiting, errno comes from whichever
  // stat failed.
  if (stat(native_a.c_str(), &st_a) != 0 || stat(native_b.c_str(), &st_b) != 0) {
    return FailErrno();
  }
  // Both device and inode must match, because inode numbers repeat across file systems.
  return st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
}

bool RemoveFile(std::string_view path) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  // Linux reports EISDIR for a folder, which is mapped to 5.
  if (unlink(native.c_str()) == 0) return true;
  if (errno == EISDIR) return Fail(kErrorAccessDenied);
  return FailErrno();
}

bool RemoveFolder(std::string_view path) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  if (rmdir(native.c_str()) != 0) return FailErrno();
  return true;
}

bool MovePath(std::string_view from, std::string_view to, bool replace_existing) {
  std::string native_from;
  std::string native_to;
  if (!NativePath(from, &native_from) || !NativePath(to, &native_to)) return false;
  struct stat st;
  // lstat means a link is moved itself, not its target. A missing source fails before the
  // destination is looked at.
  if (!LinkStat(native_from, &st)) return false;
  if (!replace_existing)
    return RenameNoReplace(native_from, native_to, kErrorAlreadyExists);
  // A folder at the destination is never replaced (rename would swap an empty one).
  if (lstat(native_to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(kErrorAccessDenied);
  }
  // rename replaces an existing file at `to` atomically.
  if (rename(native_from.c_str(), native_to.c_str()) != 0) {
    // These are the folder-related errors of rename, all reported as access denied.
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) {
      return Fail(kErrorAccessDenied);
    }
    return FailErrno();
  }
  return true;
}

bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  std::string native_from;
  std::string native_to;
  if (!NativePath(from, &native_from) || !NativePath(to, &native_to)) return false;
  struct stat st;
  // A folder at the destination, or any object when `fail_if_exists` is set, fails before the
  // source is opened. With `fail_if_exists` the final rename checks again.
  if (lstat(native_to.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
    if (fail_if_exists) return Fail(kErrorFileExists);
  }
  // open follows links, so copying a link copies its target's content.
  int in = open(native_from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailErrno();
  struct stat source;
  // fstat on the open descriptor describes exactly the object being read. The error is saved
  // before close, which can change errno.
  if (fstat(in, &source) != 0) {
    SetLastSystemErrorFromErrno(errno);
    close(in);
    return false;
  }
  if (S_ISDIR(source.st_mode)) {
    close(in);
    return Fail(kErrorAccessDenied);
  }
  std::string temp_path;
  // The temporary file is created with the source's rwx bits only; setuid, setgid and sticky are
  // not carried over.
  int out = CreateReplacementTemp(native_to, source.st_mode & 0777, &temp_path);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = CopyContents(in, out);
  // fsync runs before the rename, so the name never points at data that is not yet on disk.
  if (ok && fsync(out) != 0) ok = FailErrno();
  // The mode given to open is reduced by the umask; the copy keeps the source's bits.
  if (ok && fchmod(out, source.st_mode & 0777) != 0) ok = FailErrno();
  // A close error counts only when nothing failed earlier, so the first cause is the one kept.
  if (close(out) != 0 && ok) ok = FailErrno();
  close(in);
  if (ok) {
    if (fail_if_exists) {
      ok = RenameNoReplace(temp_path, native_to, kErrorFileExists);
    } else if (rename(temp_path.c_str(), native_to.c_str()) != 0) {
      ok = (errno == EISDIR) ? Fail(kErrorAccessDenied) : FailErrno();
    }
  }
  if (!ok) {
    // unlink may overwrite the last error, so the real cause is saved and restored.
    const uint32_t error = LastSystemError();
    unlink(temp_path.c_str());
    SetLastSystemError(error);
  }
  return ok;
}

bool MakeFolder(std::string_view path) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  // The 0755 is reduced by the umask.
  if (mkdir(native.c_str(), 0755) != 0) return FailErrno();
  return true;
}

bool SetAttributesNormal(std::string_view path) {
  std::string native;
  struct stat st;
  if (!NativePath(path, &native)) return false;
  if (stat(native.c_str(), &st) != 0) return FailErrno();
  // An already writable object is left untouched and counts as success.
  if ((st.st_mode & S_IWUSR) != 0) return true;
  // All other bits are kept; only the owner's write bit is added.
  if (chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return FailErrno();
  return true;
}

bool SetExecutable(std::string_view path) {
  std::string native;
  struct stat st;
  if (!NativePath(path, &native)) return false;
  if (stat(native.c_str(), &st) != 0) return FailErrno();
  mode_t mode = st.st_mode & 07777;
  // Shifting the read bits (0444) right by 2 gives the execute bit of the same class. Example:
  // 0644 becomes 0755, and 0600 becomes 0700.
  mode_t wanted = mode | ((mode & 0444) >> 2);
  // When no execute bit is missing, no chmod is made.
  if (wanted == mode) return true;
  if (chmod(native.c_str(), wanted) != 0) return FailErrno();
  return true;
}

std::string TempFolder() { return Cp932Folder(FacilityPath(Facility::kTemp)); }

std::string StartupFolder() {
  return Cp932Folder(FacilityPath(Facility::kStartupFolder));
}

std::string CreateTempFile(std::string_view folder, std::string_view prefix) {
  // At most three bytes of the prefix, never half of a double-byte character.
  size_t prefix_size = 0;
  // Whole characters are taken while they fit in three bytes. Example: "ab" followed by a lead
  // byte stops at 2, because the lead byte needs 2 more bytes. A lead byte that ends the prefix is
  // dropped.
  while (prefix_size < prefix.size()) {
    size_t step =
        cp932::IsLeadByte(static_cast<unsigned char>(prefix[prefix_size])) ? 2 : 1;
    if (prefix_size + step > 3 || prefix_size + step > prefix.size()) break;
    prefix_size += step;
  }
  std::string base(folder);
  // An empty folder fails with 3; this check runs after the prefix is measured.
  if (base.empty()) {
    SetLastSystemError(kErrorPathNotFound);
    return {};
  }
  if (base.back() != '/') base += '/';
  base.append(prefix.substr(0, prefix_size));

  const unsigned seed = UniqueSeed();
  // 65536 attempts try each 16-bit number once, starting at the seed.
  for (unsigned attempt = 0; attempt < 0x10000; ++attempt) {
    // Example: with seed 0x1234FFFF, attempt 1 gives 0 (skipped) and attempt 2 gives 1.
    unsigned number = (seed + attempt) & 0xFFFF;
    if (number == 0) continue;  // 0 asks the system for a number: never used as one
    char unique[16];
    // Four upper-case digits: with prefix "ABC" and number 0xA1 the name is "ABC00A1.tmp".
    std::snprintf(unique, sizeof(unique), "%04X.tmp", number);
    std::string path = base + unique;
    std::string native;
    // The whole path is converted on each attempt, and a failed conversion ends the search.
    if (!NativePath(path, &native)) return {};
    int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The file is left empty on disk and only its name is returned.
      close(fd);
      return path;
    }
    if (errno != EEXIST) {
      SetLastSystemErrorFromErrno(errno);
      return {};
    }
  }
  // Reached only when every number from 1 to 0xFFFF was already taken.
  SetLastSystemError(kErrorFileExists);
  return {};
}

bool ListFolder(std::string_view path, std::vector<FolderEntry>* entries) {
  entries->clear();
  std::string native;
  if (!NativePath(path, &native)) return false;
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) return FailErrno();
  for (;;) {
    // readdir returns null both at the end and on error. Only a non-zero errno, reset before each
    // call, tells them apart.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    // Names that do not convert to CP932 are skipped without an error.
    if (!cp932::FromUtf8(name, &item.name)) continue;
    // d_type is used when it is known. DT_UNKNOWN and links are stat'ed with links followed, so a
    // link to a folder counts as a folder and a dangling link does not.
    if (entry->d_type == DT_DIR) {
      item.is_folder = true;
    } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      std::string full = native + "/" + std::string(name);
      item.is_folder = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back(std::move(item));
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    entries->clear();
    SetLastSystemErrorFromErrno(read_error);
    return false;
  }
  // The CP932 names are compared byte by byte.
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

bool ReadWholeFile(std::string_view path, std::string* data) {
  data->clear();
  // If a read fails, the File destructor closes the descriptor on return.
  File file;
  if (!file.Open(path, File::Mode::kRead)) return false;
  char buffer[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (!file.Read(buffer, sizeof(buffer), &got)) {
      // Data read before the failure is discarded.
      data->clear();
      return false;
    }
    if (got == 0) break;
    data->append(buffer, got);
  }
  // Returning Close's result makes a close error fail the whole read.
  return file.Close();
}

bool ReadToEnd(int fd, std::string* data) {
  struct stat st;
  // Reserving is only a hint. A failing fstat, or a size of 0 as for a pipe, just skips it.
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    data->reserve(data->size() + static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return false;
    }
    if (n == 0) return true;
    data->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteWholeFile(std::string_view path, std::string_view data) {
  File file;
  if (!file.Open(path, File::Mode::kWrite)) return false;
  // On a write failure the destructor closes the file, which stays truncated and partly written.
  if (!file.Write(data)) return false;
  return file.Close();
}

// The moved-from object holds -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor this object holds is closed before it takes the other's. The self-check keeps
    // a self-move from closing its own descriptor.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

bool File::Open(std::string_view path, Mode mode) {
  // An error from closing the previous file is ignored here.
  Close();
  std::string native;
  if (!NativePath(path, &native)) return false;
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  // The mode 0666, less the umask, matters only when O_CREAT creates the file.
  int fd = open(native.c_str(), flags, 0666);
  if (fd < 0) {
    // Opening a folder for writing gives EISDIR, which is mapped to 5.
    if (errno == EISDIR) return Fail(kErrorAccessDenied);
    return FailErrno();
  }
  struct stat st;
  // A folder opens read-only without error, so it is refused after opening.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return Fail(kErrorAccessDenied);
  }
  fd_ = fd;
  return true;
}

bool File::Read(void* buffer, size_t size, size_t* read_size) {
  *read_size = 0;
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  for (;;) {
    // One read, which may return fewer than `size` bytes. Only a result of 0 means the end of the
    // file.
    ssize_t n = read(fd_, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    *read_size = static_cast<size_t>(n);
    return true;
  }
}

bool File::Write(std::string_view data) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  return WriteToDescriptor(fd_, data);
}

bool File::Flush() {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if (fsync(fd_) != 0) return FailErrno();
  return true;
}

bool File::Seek(uint64_t offset) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return FailErrno();
  return true;
}

bool File::Size(uint64_t* size) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  struct stat st;
  if (fstat(fd_, &st) != 0) return FailErrno();
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Close() {
  if (fd_ < 0) return true;
  // fd_ is reset before close, so a failing close never leaves the descriptor to be closed a
  // second time.
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return FailErrno();
  return true;
}

bool WriteToDescriptor(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than given; the written part is dropped and the rest is sent
    // again.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool CommitReplacement(int temp_fd, const std::string& temp_path, const std::string& path,
                       std::string_view content) {
  // Each step runs only if the ones before succeeded, but close always runs.
  bool ok = WriteToDescriptor(temp_fd, content);
  if (ok && fsync(temp_fd) != 0) ok = FailErrno();
  if (close(temp_fd) != 0 && ok) ok = FailErrno();
  // Because the temporary file is in the same folder, rename replaces `path` atomically.
  if (ok && rename(temp_path.c_str(), path.c_str()) != 0) ok = FailErrno();
  // The last error set by the failing step stays.
  if (!ok) unlink(temp_path.c_str());
  return ok;
}

namespace {

// Forces the entries of the folder of native `path` (a rename into it) to disk; a
// failure only weakens durability against power loss, so it is not reported.
void SyncFolderOf(const std::string& path) {
  // Syncing the folder makes the rename's new entry durable.
  int dir = open(NativeFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool ReplaceFileContent(std::string_view path, std::string_view content) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  struct stat st;
  mode_t mode = 0644;
  // An existing object's permission bits are kept; a missing file gets 0644.
  if (lstat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
    mode = st.st_mode & 07777;
  }
  std::string temp_path;
  int fd = CreateReplacementTemp(native, mode, &temp_path);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask; the new file keeps the old bits.
  fchmod(fd, mode);
  if (!CommitReplacement(fd, temp_path, native, content)) return false;
  // The folder is synced only after the rename has succeeded.
  SyncFolderOf(native);
  return true;
}

bool WritePrivateFile(std::string_view path, std::string_view data) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  struct stat st;
  // Any existing object, including a dangling link, fails with 80 before a temporary file is made.
  if (lstat(native.c_str(), &st) == 0) return Fail(kErrorFileExists);
  std::string temp_path;
  int fd = CreateReplacementTemp(native, 0600, &temp_path);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // exactly, whatever the umask
  if (!CommitReplacement(fd, temp_path, native, data)) return false;
  SyncFolderOf(native);
  return true;
}

bool LinkFile(std::string_view from, std::string_view to) {
  std::string native_from;
  std::string native_to;
  if (!NativePath(from, &native_from) || !NativePath(to, &native_to)) return false;
  // link fails across file systems, with the system's error.
  if (link(native_from.c_str(), native_to.c_str()) != 0) {
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    return FailErrno();
  }
  return true;
}

bool IsReplacementTempName(std::string_view name, std::string_view target_name) {
  // "." + target + "." + 8 lower-case hex digits
  constexpr size_t kSuffix = 9;
  // The minimum length is 11: ".", one target byte, ".", then 8 hex digits, as in ".a.0000abcd".
  if (name.size() < 1 + 1 + kSuffix || name.front() != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffix);
  if (suffix.front() != '.') return false;
  for (char c : suffix.substr(1)) {
    if (!IsLowerHexDigit(c)) return false;
  }
  // The target sits between the leading dot and the suffix: ".a.txt.0000abcd" gives "a.txt".
  std::string_view target = name.substr(1, name.size() - 1 - kSuffix);
  // The length check already makes the target at least one byte long.
  if (target_name.empty()) return !target.empty();
  return target == target_name;
}

}  // namespace orv::platform
