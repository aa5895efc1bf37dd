#include "common/file_utils.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv {
namespace {

// The calls installed by ScopedFileCallsForTesting; empty members use the platform.
FileCalls g_calls;

bool CallRemoveFile(std::string_view path) {
  return g_calls.remove_file ? g_calls.remove_file(path) : platform::RemoveFile(path);
}

bool CallMoveFile(std::string_view from, std::string_view to) {
  return g_calls.move_file ? g_calls.move_file(from, to)
                           : platform::MovePath(from, to, /*replace_existing=*/false);
}

bool CallCopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  return g_calls.copy_file ? g_calls.copy_file(from, to, fail_if_exists)
                           : platform::CopyFile(from, to, fail_if_exists);
}

void Pause(uint32_t ms) {
  if (g_calls.pause) {
    g_calls.pause(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// Runs `attempt` up to `tries` times (at least once), pausing between failed tries.
template <typename Attempt>
bool Retry(int tries, uint32_t pause_ms, Attempt attempt) {
  if (tries < 1) tries = 1;
  for (int i = 0; i < tries; ++i) {
    if (attempt()) return true;
    if (i + 1 < tries) {
      const uint32_t error = platform::LastSystemError();
      Pause(pause_ms);
      platform::SetLastSystemError(error);
    }
  }
  return false;
}

// True when something exists at `path` and it is not a folder.
bool IsExistingNonFolder(std::string_view path) {
  return platform::PathExists(path) && !platform::IsFolder(path);
}

// The text before the last "/" of `path` ("/" for a file in the root), or nothing.
bool FolderPart(std::string_view path, std::string* folder) {
  size_t slash = cp932::FindLastChar(path, '/');
  if (slash == std::string_view::npos) return false;
  *folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  return true;
}

}  // namespace

bool DeleteFileRetry(std::string_view path, int tries, uint32_t pause_ms) {
  if (!platform::PathExists(path)) {
    // Nothing there is success; a path that cannot even be looked at is not.
    const uint32_t error = platform::LastSystemError();
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
  }
  if (platform::IsFolder(path)) {
    platform::SetLastSystemError(platform::kErrorAccessDenied);
    return false;
  }
  platform::SetAttributesNormal(path);
  Retry(tries, pause_ms, [&] { return CallRemoveFile(path); });
  const uint32_t error = platform::LastSystemError();
  if (platform::PathExists(path)) {
    platform::SetLastSystemError(error);
    return false;
  }
  return true;
}

bool MoveFileRetry(std::string_view source, std::string_view destination, int tries,
                   uint32_t pause_ms) {
  if (platform::PathExists(destination)) {
    // Deleting the destination would delete the source itself.
    if (platform::IsSameFile(source, destination)) return true;
    if (!DeleteFileRetry(destination, tries, pause_ms)) return false;
  }
  return Retry(tries, pause_ms, [&] { return CallMoveFile(source, destination); });
}

bool CopyFileRetry(std::string_view source, std::string_view destination,
                   bool fail_if_exists, int tries, uint32_t pause_ms) {
  if (fail_if_exists && platform::PathExists(destination)) {
    platform::SetLastSystemError(platform::kErrorFileExists);
    return false;
  }
  return Retry(tries, pause_ms,
               [&] { return CallCopyFile(source, destination, fail_if_exists); });
}

bool CreateFolderPath(std::string_view folder) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  if (platform::IsFolder(path)) return true;
  std::string parent;
  if (!FolderPart(path, &parent)) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  if (!CreateFolderPath(parent)) return false;
  if (platform::MakeFolder(path)) return true;
  // Another process may have made it in the meantime.
  const uint32_t error = platform::LastSystemError();
  if (platform::IsFolder(path)) return true;
  platform::SetLastSystemError(error);
  return false;
}

bool CreateFolderOfFile(std::string_view file_path) {
  std::string folder;
  if (!FolderPart(file_path, &folder)) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  return CreateFolderPath(folder);
}

std::string MakeTempFileName(std::string_view prefix) {
  const std::string folder = platform::TempFolder();
  if (folder.empty()) return {};
  if (folder.size() > 258) {
    platform::SetLastSystemError(platform::kErrorFilenameTooLong);
    return {};
  }
  return platform::CreateTempFile(folder, prefix);
}

std::string MakeBackupName(std::string_view file_path) {
  return MakeBackupNameAt(file_path, std::time(nullptr));
}

std::string MakeBackupNameAt(std::string_view file_path, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "-%y%m%d_%H%M%S", &local);

  size_t slash = cp932::FindLastChar(file_path, '/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = cp932::FindLastChar(file_path.substr(name_start), '.');
  size_t stem_end = dot == std::string_view::npos ? file_path.size() : name_start + dot;

  std::string backup(file_path.substr(0, stem_end));
  backup += stamp;
  backup += ".bak";
  return backup;
}

std::string CommonStartupFolder() {
  try {
    return platform::StartupFolder();
  } catch (const std::exception&) {
    return {};
  }
}

FileBackup::FileBackup(std::string target, RetryPolicy retry)
    : target_(std::move(target)), backup_path_(MakeBackupName(target_)), retry_(retry) {
  if (!IsExistingNonFolder(target_)) return;
  DeleteFileRetry(backup_path_, retry_.tries, retry_.pause_ms);
  moved_ = MoveFileRetry(target_, backup_path_, retry_.tries, retry_.pause_ms);
}

FileBackup::~FileBackup() {
  if (!moved_) return;
  moved_ = false;
  try {
    if (!IsExistingNonFolder(backup_path_)) return;
    DeleteFileRetry(target_, retry_.tries, retry_.pause_ms);
    MoveFileRetry(backup_path_, target_, retry_.tries, retry_.pause_ms);
  } catch (const std::exception&) {
    // The backup stays on disk under its dated name; nothing else can be done here.
  }
}

void FileBackup::Commit() {
  if (!moved_) return;
  if (IsExistingNonFolder(backup_path_)) {
    DeleteFileRetry(backup_path_, retry_.tries, retry_.pause_ms);
  }
  moved_ = false;
}

namespace {

// Writes the content into the temporary file; false on any failure.
bool WriteTempContent(const std::string& temp, const ContentWriter& writer) {
  std::string content;
  try {
    if (writer && !writer(content)) return false;
  } catch (const std::exception&) {
    return false;
  }
  platform::File file;
  if (!file.Open(temp, platform::File::Mode::kWrite)) return false;
  if (!file.Write(content)) return false;
  if (!file.Flush()) return false;
  return file.Close();
}

}  // namespace

bool ReplaceFileSafely(std::string_view target, const ContentWriter& writer,
                       const ExtraStep& extra_step, RetryPolicy retry) {
  try {
    const std::string temp = MakeTempFileName();
    if (temp.empty()) return false;  // the target is not touched at all

    bool result = false;
    {
      FileBackup backup{std::string(target), retry};
      if (CreateFolderOfFile(target)) {
        if (WriteTempContent(temp, writer) &&
            CopyFileRetry(temp, target, /*fail_if_exists=*/false, retry.tries,
                          retry.pause_ms)) {
          result = true;
          if (extra_step) {
            try {
              result = extra_step();
            } catch (const std::exception&) {
              result = false;
            }
          }
          // A failed extra step leaves the backup uncommitted: the old file returns.
          if (result) backup.Commit();
        }
        const uint32_t error = platform::LastSystemError();
        DeleteFileRetry(temp, retry.tries, retry.pause_ms);
        platform::SetLastSystemError(error);
      } else {
        DeleteFileRetry(temp, retry.tries, retry.pause_ms);
      }
      // Leaving the block restores the old file unless the backup was committed.
    }
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

ScopedFileCallsForTesting::ScopedFileCallsForTesting(FileCalls calls)
    : previous_(std::exchange(g_calls, std::move(calls))) {}

ScopedFileCallsForTesting::~ScopedFileCallsForTesting() {
  g_calls = std::move(previous_);
}

}  // namespace orv
