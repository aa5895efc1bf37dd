// The file system, for code outside the platform layer.
//
// Every path is a CP932 text (the program's narrow text) and is converted to UTF-8
// here; a path that does not convert fails with system error 1113. Every failing call
// returns false (or an empty result) and sets the thread's last system error
// (platform/system_error.h): 2 not found, 3 path not found, 5 access denied,
// 80/183 already exists, 267 is a folder, 112 disk full, ...
//
// Thread safety: all functions may be called from any thread; they keep no state.
// Files are not locked against other processes (Linux has no share modes).
#ifndef ORVALLINE_PLATFORM_FILE_SYSTEM_H_
#define ORVALLINE_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// What StatPath reports about a file system object. Times are seconds since the
// Unix epoch (UTC).
struct FileInfo {
  bool is_folder = false;
  bool is_regular = false;    // a plain file (not a folder, pipe, socket or device)
  bool is_read_only = false;  // no write bit for the owner
  uint64_t size = 0;
  int64_t modified_time = 0;
  int64_t access_time = 0;
  int64_t change_time = 0;
  // Finer times and the file's identity: together with the size they change whenever
  // the content is written (the change time cannot be set back by programs).
  int64_t modified_time_ns = 0;
  int64_t change_time_ns = 0;
  uint64_t file_id = 0;    // inode
  uint64_t volume_id = 0;  // device
  uint32_t mode = 0;       // permission bits (07777)
};

// True when something (file, folder, anything) exists at `path`. Sets the last error
// (2 or 3) when not.
bool PathExists(std::string_view path);

// True when `path` is an existing folder.
bool IsFolder(std::string_view path);

// True when `path` is an existing object that is not a folder.
bool IsFile(std::string_view path);

// Information on the object at `path` (symbolic links followed).
bool StatPath(std::string_view path, FileInfo* info);

// Size in bytes of the file at `path`; false when it does not exist.
bool GetFileSize(std::string_view path, uint64_t* size);

// Modification time (seconds since the epoch) of the object at `path`.
bool GetModifiedTime(std::string_view path, int64_t* seconds);

// True when `a` and `b` both exist and name the same file (same device and inode),
// e.g. through different spellings or links.
bool IsSameFile(std::string_view a, std::string_view b);

// Deletes the file at `path`. A folder is refused (error 5, as Windows does).
bool RemoveFile(std::string_view path);

// Deletes the empty folder at `path`.
bool RemoveFolder(std::string_view path);

// Renames (moves) `from` to `to`. Without `replace_existing` an existing `to` makes
// it fail with 183; with it an existing file at `to` is replaced atomically. A folder
// at `to` is never replaced.
bool MovePath(std::string_view from, std::string_view to, bool replace_existing);

// Copies file `from` to `to`. With `fail_if_exists` an existing `to` fails with 80;
// without it an existing file is replaced. The copy is written under a temporary
// name in the folder of `to`, flushed to disk and renamed into place, so `to` never
// holds a partial copy. A folder at either end fails with 5. The copy keeps the
// source's permission bits (an executable stays executable, a read-only file stays
// read-only), as Windows keeps a file's attributes.
bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists);

// Replaces the file at `path` by `content` so that the path holds the whole old or
// the whole new content at every instant, also across a kill: the content goes to a
// new temporary file beside it (CreateReplacementTemp), is forced to disk and renamed
// over `path`, and the folder entry is forced to disk. A new file gets mode 0644, a
// replaced one keeps its permission bits. A folder at `path` fails with 5. On failure
// the temporary file is removed and `path` is untouched.
bool ReplaceFileContent(std::string_view path, std::string_view content);

// Creates `to` as a second name (hard link) of the file `from`. Fails with 183 when
// `to` exists, and with the system's error where links are not possible.
bool LinkFile(std::string_view from, std::string_view to);

// True when `name` (a file name without folder) is the name of a temporary file that
// replaces the file `target_name` ("." + target_name + "." + 8 hex digits), as
// CopyFile and ReplaceFileContent make them. An empty `target_name` matches the
// temporary file of any target. Such a file outliving its writer is left over from a
// killed replacement and may be deleted.
bool IsReplacementTempName(std::string_view name, std::string_view target_name = {});

// Creates a new file "<folder of native_path>/.<name>.<8 hex digits>" with `mode`
// (less the umask) for writing content that will be renamed over `native_path`.
// Returns its descriptor, or -1 with the last error set. For the platform layer.
int CreateReplacementTemp(const std::string& native_path, uint32_t mode,
                          std::string* temp_path);

// Creates one folder (mode 0755 less umask); its parent must exist. An existing
// object at `path` fails with 183.
bool MakeFolder(std::string_view path);

// "Attributes normal": clears the read-only state by adding the owner's write bit.
bool SetAttributesNormal(std::string_view path);

// Makes the file at `path` executable for everyone who may read it (adds an execute
// bit for each read bit), as a downloaded program must be before it can be started.
bool SetExecutable(std::string_view path);

// The temporary folder as a CP932 text ending in "/"; empty on failure.
std::string TempFolder();

// Creates a new empty file "<folder><prefix><4 hex digits>.tmp" with a name not used
// before, like GetTempFileName with number 0. Only the first three bytes of `prefix`
// are used. `folder` ends in "/" or not. Returns the full path, or empty on failure.
std::string CreateTempFile(std::string_view folder, std::string_view prefix);

// The all-users start-up folder as a CP932 text ending in "/"; empty on failure.
std::string StartupFolder();

// One entry of a folder listing.
struct FolderEntry {
  std::string name;  // CP932; entries whose names do not convert are left out
  bool is_folder = false;
};

// The entries of folder `path` except "." and "..", sorted by name.
bool ListFolder(std::string_view path, std::vector<FolderEntry>* entries);

// Reads the whole file at `path` into *data.
bool ReadWholeFile(std::string_view path, std::string* data);

// Appends what is left of the open file `fd`, from its position to its end, to
// *data. Fails with the system error of the failing read; what was read stays.
bool ReadToEnd(int fd, std::string* data);

// Creates or truncates the file at `path` and writes `data`; the file is flushed and
// closed before returning. Not atomic: use a temporary file and MovePath for that.
bool WriteWholeFile(std::string_view path, std::string_view data);

// Writes `data` as the new file `path`, readable and writable by its owner only
// (mode 0600 on Linux), in one step: a temporary file beside it is written, forced to
// disk and renamed into place. Fails with 80 when `path` exists already, so a secret
// is never written over another file.
bool WritePrivateFile(std::string_view path, std::string_view data);

// An open file. Owns its descriptor and closes it on destruction. Not thread-safe;
// movable, not copyable.
class File {
 public:
  enum class Mode {
    kRead,       // existing file, reading
    kWrite,      // create or truncate, writing
    kAppend,     // create if missing, writing at the end
    kReadWrite,  // existing file, reading and writing
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`; an already open file is closed first.
  bool Open(std::string_view path, Mode mode);
  bool is_open() const { return fd_ >= 0; }

  // Reads up to `size` bytes; *read_size = 0 at the end of the file.
  bool Read(void* buffer, size_t size, size_t* read_size);
  // Writes all of `data` (retrying short writes).
  bool Write(std::string_view data);
  // Forces the written data to the disk.
  bool Flush();
  bool Seek(uint64_t offset);
  bool Size(uint64_t* size);
  // Closes the file; false when the close reported an error of the written data.
  bool Close();

  // The open descriptor (-1 when closed), for the platform layer's own calls; the
  // File keeps owning it.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// The UTF-8 form of a CP932 path, for the platform layer's own calls. False (1113)
// when it does not convert, 3 when it is empty.
bool NativePath(std::string_view cp932_path, std::string* native);

// Writes all of `data` to the open descriptor `fd`, retrying short and interrupted
// writes. For the platform layer's own files.
bool WriteToDescriptor(int fd, std::string_view data);

// Completes the atomic replacement of the file at native `path`: writes `content` to
// `temp_fd` (a file just created at native `temp_path`, in the folder of `path`),
// forces it to disk, closes it and renames it over `path`, so readers see the whole
// old or the whole new content. `temp_fd` is always closed. On failure `temp_path` is
// removed, `path` keeps its old content and the last system error says why. For the
// platform layer's own files; the caller chooses the temporary name and its mode.
bool CommitReplacement(int temp_fd, const std::string& temp_path, const std::string& path,
                       std::string_view content);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_FILE_SYSTEM_H_
