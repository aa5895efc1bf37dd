/*
 * Caches the whole text of one file at a time, keyed by its path and by an identity taken from
 * stat, so repeated reads of an unchanged file cost one stat. ReadShared does the work and Read
 * copies its result; the mutex guards only the kept path, identity and text, so file input happens
 * outside it.
 */
#include "platform/settled_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr time_t kSettleSeconds = 2;

bool ChangedRecently(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  // Example: a file whose later of mtime and ctime is 100 counts as recent at now 101 and as
  // settled from now 102; ctime also moves on metadata changes.
  return now.tv_sec - latest < kSettleSeconds;
}

}  // namespace

SettledFileCache::Identity SettledFileCache::Identity::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SettledFileCache::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec;
}

bool SettledFileCache::Read(const std::string& path, std::string* content,
                            bool* missing) {
  std::shared_ptr<const std::string> shared;
  if (!ReadShared(path, &shared, missing)) {
    content->clear();
    return false;
  }
  *content = *shared;
  return true;
}

bool SettledFileCache::ReadShared(const std::string& path,
                                  std::shared_ptr<const std::string>* content,
                                  bool* missing) {
  // A plain static, destroyed with the library that holds it.
  static const std::shared_ptr<const std::string> kEmpty =
      std::make_shared<const std::string>();
  *content = kEmpty;
  // Every empty result shares the one static empty text, so *content is never null.
  if (missing != nullptr) *missing = false;
  auto absent = [&] {
    if (missing != nullptr) *missing = true;
    return true;
  };
  struct stat st;
  // This stat decides whether the kept text is still current; ENOENT makes a missing file an empty
  // success.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return absent();
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (content_ != nullptr && path_ == path && identity_ == Identity::Of(st)) {
      *content = content_;
      return true;
    }
  }
  // The path may have been replaced between the stat and this open, which is why the identity kept
  // is retaken from the descriptor.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return absent();
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // The identity of the file actually read, taken before the reading: a change
  // during it moves the file's times past what is kept.
  const bool keep = fstat(fd, &st) == 0 && !ChangedRecently(st);
  auto text = std::make_shared<std::string>();
  const bool ok = ReadToEnd(fd, text.get());
  close(fd);
  // On a failed read the caller still has the shared empty text and the kept entry is untouched.
  if (!ok) return false;
  *content = text;
  // Only a settled file replaces the kept one, so reading a file still being written leaves an
  // earlier settled entry in place.
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    identity_ = Identity::Of(st);
    content_ = std::move(text);
  }
  return true;
}

}  // namespace orv::platform
