// File operations with retries, folder creation, temporary and backup names, and the
// safe replacement of a settings file.
//
// Files of the system are touched by several processes at once, so every delete,
// move and copy is retried a few times with a pause (callers use kFileTries and
// kFilePauseMs). Paths are CP932 texts with "/" separators. All operations report
// plain success or failure; the platform call that failed last leaves its system
// error in platform::LastSystemError(), and callers choose their own result codes.
//
// Thread safety: every function may be called from any thread, except that
// ScopedFileCallsForTesting must not be installed while other threads use these
// operations.
#ifndef ORVALLINE_COMMON_FILE_UTILS_H_
#define ORVALLINE_COMMON_FILE_UTILS_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr int kFileTries = 5;
inline constexpr uint32_t kFilePauseMs = 500;
inline constexpr char kDefaultTempPrefix[] = "QZV";

// Tries and pause of the retrying operations.
struct RetryPolicy {
  int tries = kFileTries;
  uint32_t pause_ms = kFilePauseMs;
};

// True when no file system object is at `path` afterwards. A missing path succeeds
// without any delete; a folder is refused (false, left in place). A read-only file is
// made writable first.
bool DeleteFileRetry(std::string_view path, int tries = kFileTries,
                     uint32_t pause_ms = kFilePauseMs);

// Moves `source` to `destination`, deleting a file already at the destination first
// (a folder there makes it fail). True when moved.
bool MoveFileRetry(std::string_view source, std::string_view destination,
                   int tries = kFileTries, uint32_t pause_ms = kFilePauseMs);

// Copies `source` to `destination`. With `fail_if_exists` an existing destination
// fails at once, without any try or pause. True when copied.
bool CopyFileRetry(std::string_view source, std::string_view destination,
                   bool fail_if_exists, int tries = kFileTries,
                   uint32_t pause_ms = kFilePauseMs);

// Creates `folder` and its missing parents. True when the folder exists afterwards.
// Trailing "/" are ignored. A relative text without any "/" that does not exist
// fails.
bool CreateFolderPath(std::string_view folder);

// CreateFolderPath of the folder part of `file_path` (everything before its last
// "/"); false when the path has no folder part.
bool CreateFolderOfFile(std::string_view file_path);

// Creates a new empty file in the temporary folder whose name starts with the first
// three characters of `prefix` and returns its full path; the empty text on failure
// or when the temporary folder's path is longer than 258 bytes.
std::string MakeTempFileName(std::string_view prefix = kDefaultTempPrefix);

// The backup name of `file_path`: the same folder and name with
// "-%y%m%d_%H%M%S" (local time now) appended to the name and the extension replaced
// by ".bak": /d/Settings/Settings.ini -> /d/Settings/Settings-110303_140509.bak.
std::string MakeBackupName(std::string_view file_path);
// The same for the local time `when`.
std::string MakeBackupNameAt(std::string_view file_path, std::time_t when);

// The all-users start-up folder ending in "/", or the empty text.
std::string CommonStartupFolder();

// Keeps the old content of a file under its backup name while it is being replaced.
//
// Construction makes MakeBackupName(target) a second name (hard link) of an existing
// target (not a folder), or a copy of it where links are not possible; the target
// itself stays in place, so a kill at any moment leaves it there. Commit() deletes the
// backup: the replacement is final. Destruction without Commit() renames the backup
// back over the target (one atomic step), or only deletes it when the target was
// never replaced. Not thread-safe; not copyable.
class FileBackup {
 public:
  explicit FileBackup(std::string target, RetryPolicy retry = {});
  ~FileBackup();
  FileBackup(const FileBackup&) = delete;
  FileBackup& operator=(const FileBackup&) = delete;

  void Commit();
  // Whether a backup of the target is currently kept.
  bool kept() const { return kept_; }
  const std::string& target() const { return target_; }
  const std::string& backup_path() const { return backup_path_; }

 private:
  std::string target_;
  std::string backup_path_;
  RetryPolicy retry_;
  bool kept_ = false;
};

// Appends the whole new content (lines ended by "\n") to `out`; false on failure.
using ContentWriter = std::function<bool(std::string& out)>;
// Runs after the new content is in place; false makes the replacement fail.
using ExtraStep = std::function<bool()>;

// Replaces the file `target` by the content that `writer` produces, keeping the old
// file as a dated backup until the new one is in place. Creates the target's folder
// when missing. The content is written to a temporary file beside the target, forced
// to disk and renamed over it, so the target holds the whole old or the whole new
// content at every instant, also when the process is killed. On failure (writer false
// or throwing, write failed, extra step false or throwing) false is returned and the
// previous file, if there was one, is in place. Neither the backup nor the temporary
// file remains afterwards (unless the file system refuses every retry of their
// removal, or the process is killed: RecoverReplacedFile then tidies up).
bool ReplaceFileSafely(std::string_view target, const ContentWriter& writer,
                       const ExtraStep& extra_step = {}, RetryPolicy retry = {});

// What RecoverReplacedFile did.
struct RecoveryResult {
  bool restored = false;  // the target was missing and its newest backup took its place
  int removed = 0;        // stale backups and temporary files deleted
};

// Finishes or rolls back what a killed replacement of `target` left behind; for the
// start-up of the file's owner, while no other party writes the file. A missing
// target is restored from its newest dated backup (a lone backup); with the target in
// place its backups are deleted; temporary files of its replacement (see
// platform::IsReplacementTempName) are deleted either way.
RecoveryResult RecoverReplacedFile(std::string_view target, RetryPolicy retry = {});

// Deletes every temporary file of a killed replacement or copy in `folder` (not in
// its sub-folders); returns how many. For folders that only their owner writes.
int RemoveStaleReplacementFiles(std::string_view folder, RetryPolicy retry = {});

// The file-system calls and the pause behind the operations above. Tests install
// their own (to count or fail calls) through ScopedFileCallsForTesting; an empty
// member uses the platform layer.
struct FileCalls {
  std::function<bool(std::string_view path)> remove_file;
  std::function<bool(std::string_view from, std::string_view to)> move_file;
  std::function<bool(std::string_view from, std::string_view to, bool fail_if_exists)>
      copy_file;
  std::function<bool(std::string_view path, std::string_view content)> replace_file;
  std::function<void(uint32_t ms)> pause;
};

// Installs `calls` for its lifetime and restores the previous ones after.
class ScopedFileCallsForTesting {
 public:
  explicit ScopedFileCallsForTesting(FileCalls calls);
  ~ScopedFileCallsForTesting();
  ScopedFileCallsForTesting(const ScopedFileCallsForTesting&) = delete;
  ScopedFileCallsForTesting& operator=(const ScopedFileCallsForTesting&) = delete;

 private:
  FileCalls previous_;
};

}  // namespace orv

#endif  // ORVALLINE_COMMON_FILE_UTILS_H_
