#include "common/file_utils.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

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

bool CallReplaceFile(std::string_view path, std::string_view content) {
  return g_calls.replace_file ? g_calls.replace_file(path, content)
                              : platform::ReplaceFileContent(path, content);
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
  // The target stays where it is: the backup is a second name of the same file, or a
  // copy where the file system has no links. So a kill at any moment leaves the
  // target in place.
  if (!DeleteFileRetry(backup_path_, retry_.tries, retry_.pause_ms)) return;
  kept_ = platform::LinkFile(target_, backup_path_) ||
          CopyFileRetry(target_, backup_path_, /*fail_if_exists=*/false, retry_.tries,
                        retry_.pause_ms);
}

FileBackup::~FileBackup() {
  if (!kept_) return;
  kept_ = false;
  try {
    if (!IsExistingNonFolder(backup_path_)) return;
    const uint32_t error = platform::LastSystemError();
    if (platform::IsSameFile(backup_path_, target_)) {
      // The target was never replaced: the backup is only a second name.
      DeleteFileRetry(backup_path_, retry_.tries, retry_.pause_ms);
    } else {
      // One rename puts the old file back over whatever the target holds now.
      Retry(retry_.tries, retry_.pause_ms, [&] {
        return platform::MovePath(backup_path_, target_, /*replace_existing=*/true);
      });
    }
    platform::SetLastSystemError(error);
  } catch (const std::exception&) {
    // The backup stays on disk under its dated name; start-up recovery finds it.
  }
}

void FileBackup::Commit() {
  if (!kept_) return;
  if (IsExistingNonFolder(backup_path_)) {
    const uint32_t error = platform::LastSystemError();
    DeleteFileRetry(backup_path_, retry_.tries, retry_.pause_ms);
    platform::SetLastSystemError(error);
  }
  kept_ = false;
}

bool ReplaceFileSafely(std::string_view target, const ContentWriter& writer,
                       const ExtraStep& extra_step, RetryPolicy retry) {
  try {
    std::string content;
    try {
      if (writer && !writer(content)) return false;
    } catch (const std::exception&) {
      return false;
    }
    if (!CreateFolderOfFile(target)) return false;
    FileBackup backup{std::string(target), retry};
    // The new content is written beside the target, forced to disk and renamed over
    // it: the target holds the whole old or the whole new file at every instant.
    if (!Retry(retry.tries, retry.pause_ms,
               [&] { return CallReplaceFile(target, content); })) {
      return false;  // the target was not touched; the backup goes again
    }
    bool result = true;
    if (extra_step) {
      try {
        result = extra_step();
      } catch (const std::exception&) {
        result = false;
      }
    }
    // A failed extra step leaves the backup uncommitted: leaving this function puts
    // the old file back.
    if (result) backup.Commit();
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// "-" + "%y%m%d_%H%M%S" + ".bak" after the stem of a backup name.
constexpr size_t kBackupSuffixSize = 1 + 13 + 4;

// True when `name` is a dated backup name of a file whose name has the stem `stem`.
bool IsBackupNameOf(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + kBackupSuffixSize) return false;
  if (name.substr(0, stem.size()) != stem) return false;
  std::string_view suffix = name.substr(stem.size());
  if (suffix[0] != '-' || suffix[7] != '_' || suffix.substr(14) != ".bak") return false;
  for (size_t i = 1; i < 14; ++i) {
    if (i == 7) continue;
    if (suffix[i] < '0' || suffix[i] > '9') return false;
  }
  return true;
}

// The file name part of `path` and its stem (the name before its last dot).
void SplitName(std::string_view path, std::string_view* folder, std::string_view* name,
               std::string_view* stem) {
  size_t slash = cp932::FindLastChar(path, '/');
  *folder =
      slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  if (slash == 0) *folder = "/";
  *name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = cp932::FindLastChar(*name, '.');
  *stem = dot == std::string_view::npos ? *name : name->substr(0, dot);
}

}  // namespace

RecoveryResult RecoverReplacedFile(std::string_view target, RetryPolicy retry) {
  RecoveryResult result;
  std::string_view folder_view;
  std::string_view name;
  std::string_view stem;
  SplitName(target, &folder_view, &name, &stem);
  if (name.empty() || stem.empty()) return result;
  const std::string folder(folder_view);
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, &entries)) return result;

  std::vector<std::string> backups;  // ascending names: ascending stamps
  for (const platform::FolderEntry& entry : entries) {
    if (entry.is_folder) continue;
    const std::string path = folder + "/" + entry.name;
    if (platform::IsReplacementTempName(entry.name, name)) {
      if (DeleteFileRetry(path, retry.tries, retry.pause_ms)) ++result.removed;
    } else if (IsBackupNameOf(entry.name, stem)) {
      backups.push_back(path);
    }
  }
  std::sort(backups.begin(), backups.end());
  if (!backups.empty() && !IsExistingNonFolder(target) && !platform::IsFolder(target)) {
    // A replacement was killed after the old file had been moved aside: the newest
    // backup is the last acknowledged content.
    if (Retry(retry.tries, retry.pause_ms, [&] {
          return platform::MovePath(backups.back(), target, /*replace_existing=*/false);
        })) {
      result.restored = true;
      backups.pop_back();
    }
  }
  // With the target in place every backup is one that a killed replacement did not
  // get to delete.
  if (IsExistingNonFolder(target)) {
    for (const std::string& backup : backups) {
      if (DeleteFileRetry(backup, retry.tries, retry.pause_ms)) ++result.removed;
    }
  }
  return result;
}

int RemoveStaleReplacementFiles(std::string_view folder, RetryPolicy retry) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, &entries)) return 0;
  int removed = 0;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.is_folder || !platform::IsReplacementTempName(entry.name)) continue;
    std::string path(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += entry.name;
    if (DeleteFileRetry(path, retry.tries, retry.pause_ms)) ++removed;
  }
  return removed;
}

ScopedFileCallsForTesting::ScopedFileCallsForTesting(FileCalls calls)
    : previous_(std::exchange(g_calls, std::move(calls))) {}

ScopedFileCallsForTesting::~ScopedFileCallsForTesting() {
  g_calls = std::move(previous_);
}

}  // namespace orv
