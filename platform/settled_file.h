// Whole-file reads of small configuration files that are read far more often than
// they change (the registry hive, LMHOSTS).
#ifndef ORVALLINE_PLATFORM_SETTLED_FILE_H_
#define ORVALLINE_PLATFORM_SETTLED_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

namespace orv::platform {

// Keeps the text of the last file it read together with the file's identity (device,
// inode, size, modification and change times). A read whose file still has that
// identity costs one stat instead of open, read and close. A file changed in the last
// two seconds is not kept: file times move in coarse steps, so a second change within
// one step (or a replacement that got the freed inode back) could leave the identity
// as it was. Thread-safe.
class SettledFileCache {
 public:
  // Reads the file at `path` into *content. A missing file is empty and sets *missing
  // (when given); other failures return false with the system error set.
  bool Read(const std::string& path, std::string* content, bool* missing = nullptr);

  // The same, handing out the kept text itself instead of a copy: many threads that
  // read a settled file at once share one text and hold the lock only to take it.
  // *content is never null after a successful read.
  bool ReadShared(const std::string& path, std::shared_ptr<const std::string>* content,
                  bool* missing = nullptr);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    static Identity Of(const struct stat& st);
    bool operator==(const Identity& other) const;
  };

  std::mutex mutex_;  // guards the members below
  std::string path_;
  Identity identity_;
  std::shared_ptr<const std::string> content_;
};

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_SETTLED_FILE_H_
