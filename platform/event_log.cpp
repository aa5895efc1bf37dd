/*
 * Writes event records and debug lines. An EventSource picks its target at Open: an append-only
 * file under a custom machine root, else syslog. Report turns the CP932 text into one UTF-8 record
 * in that target's format, and Close releases the file. Open must succeed before Report.
 * DebugOutput converts lossily, writes the line to standard error and, under a machine root,
 * appends it to the debug log, putting the caller's last error back afterwards.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// syslog keeps one ident per process; events of different sources take turns.
std::mutex& SyslogMutex() {
  static std::mutex mutex;
  return mutex;
}

// One write of the whole line; retries only what a signal or a short write left.
bool WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    // A short write drops the bytes already written and loops, EINTR retries the same bytes, and
    // any other error stops the write and is recorded.
    ssize_t n = write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int OpenAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// CP932 -> UTF-8, replacing characters that do not convert by "?".
std::string ToUtf8Lossy(std::string_view text) {
  std::string utf8;
  // cp932::ToUtf8 sets the last error when a piece fails, so the caller's value is saved here and
  // put back.
  uint32_t saved = LastSystemError();
  if (cp932::ToUtf8(text, &utf8)) return utf8;
  utf8.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    // Converts one character at a time. A lead byte at the end stands alone, fails to convert, and
    // becomes "?".
    size_t length =
        cp932::IsLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size()
            ? 2
            : 1;
    std::string piece;
    if (cp932::ToUtf8(text.substr(pos, length), &piece)) {
      utf8 += piece;
    } else {
      utf8 += '?';
    }
    pos += length;
  }
  SetLastSystemError(saved);
  return utf8;
}

// Tabs and line ends would break the one-line, tab-separated record.
std::string OneField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string LocalTimeIso8601() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  char stamp[40];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  long minutes = local.tm_gmtoff / 60;
  // tm_gmtoff is in seconds east of UTC. For example, 19800 s gives 330 minutes, which prints as
  // "+05:30"; a negative offset prints with "-".
  int offset = static_cast<int>((minutes < 0 ? -minutes : minutes) % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", minutes < 0 ? '-' : '+', offset / 60,
                offset % 60);
  return std::string(stamp) + zone;
}

}  // namespace

const char* EventTypeWord(EventType type) {
  switch (type) {
    case EventType::kInformation:
      return "information";
    case EventType::kWarning:
      return "warning";
    case EventType::kError:
      return "error";
  }
  return "information";
}

bool IsEventSourceRegistered(std::string_view source) {
  // A backslash would let the source name reach a key other than one directly below
  // kEventSourceParentKey, so such names are refused.
  if (source.empty() || cp932::FindChar(source, '\\') != std::string_view::npos) {
    SetLastSystemError(kErrorInvalidName);
    return false;
  }
  std::string key = kEventSourceParentKey;
  key += '\\';
  key += source;
  return RegistryKeyExists(key);
}

EventSource::~EventSource() { Close(); }

bool EventSource::Open(std::string_view source) {
  // Reopening closes the previous file or syslog state first, so a failed Open leaves the object
  // closed.
  Close();
  if (source.empty()) {
    SetLastSystemError(kErrorInvalidName);
    return false;
  }
  std::string utf8;
  if (!cp932::ToUtf8(source, &utf8)) return false;
  if (HasCustomRoot()) {
    std::string path = FacilityPath(Facility::kEventLog);
    int fd = OpenAppend(path);
    if (fd < 0) {
      SetLastSystemErrorFromErrno(errno);
      return false;
    }
    fd_ = fd;
  } else {
    syslog_ = true;
  }
  // The source is stored without tabs or line ends because it is a field of every record and the
  // syslog ident.
  source_utf8_ = OneField(std::move(utf8));
  return true;
}

bool EventSource::Report(EventType type, uint32_t event_id, std::string_view text) {
  if (fd_ < 0 && !syslog_) {
    SetLastSystemError(kErrorInvalidHandle);
    return false;
  }
  std::string utf8;
  // Unlike DebugOutput, a text that does not convert fails the report and writes nothing.
  if (!cp932::ToUtf8(text, &utf8)) return false;
  utf8 = OneField(std::move(utf8));
  if (fd_ >= 0) {
    std::string line = LocalTimeIso8601();
    line += '\t';
    line += source_utf8_;
    line += '\t';
    line += EventTypeWord(type);
    line += '\t';
    line += std::to_string(event_id);
    line += '\t';
    line += utf8;
    line += '\n';
    return WriteLine(fd_, line);
  }
  int priority = type == EventType::kError     ? LOG_ERR
                 : type == EventType::kWarning ? LOG_WARNING
                                               : LOG_INFO;
  // openlog sets a process-wide ident, so the lock spans openlog through closelog and another
  // source cannot change the ident of this message.
  std::lock_guard<std::mutex> lock(SyslogMutex());
  openlog(source_utf8_.c_str(), LOG_PID, LOG_USER);
  // The text is passed as the argument of "%s", so a '%' in it is printed as it is.
  syslog(priority, "%s %u: %s", EventTypeWord(type), event_id, utf8.c_str());
  closelog();
  return true;
}

void EventSource::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  syslog_ = false;
  source_utf8_.clear();
}

bool WriteEvent(std::string_view source, EventType type, uint32_t event_id,
                std::string_view text) {
  EventSource event_source;
  if (!event_source.Open(source)) return false;
  return event_source.Report(type, event_id, text);
}

void DebugOutput(std::string_view text) {
  uint32_t saved = LastSystemError();
  std::string line = ToUtf8Lossy(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  WriteLine(STDERR_FILENO, line);
  if (HasCustomRoot()) {
    int fd = OpenAppend(FacilityPath(Facility::kDebugLog));
    if (fd >= 0) {
      WriteLine(fd, line);
      close(fd);
    }
  }
  // The write results are ignored and the saved error is restored, so DebugOutput never changes
  // the error the caller sees.
  SetLastSystemError(saved);
}

}  // namespace orv::platform
