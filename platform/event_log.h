// The event log and the debug output.
//
// Event log: under a machine root every event is one line appended to the event log
// file: local time in ISO-8601, source, type word ("information", "warning",
// "error"), event ID and text (UTF-8), separated by tabs. Under the system layout
// events go to syslog with the source as ident. A source counts as registered when the
// registry key SYSTEM\CurrentControlSet\Services\EventLog\Application\SOURCE exists.
//
// Debug output: one line per call to standard error and, under a machine root, to the
// debug log file. Each line is written with one write() (the file opened with
// O_APPEND), so lines of several threads and processes never interleave.
//
// Texts are CP932; they are converted to UTF-8 here. In the debug output a character
// that does not convert is shown as "?"; in an event it fails the report (1113).
//
// Thread safety: every function may be called from any thread. An EventSource object
// must not be used by two threads at once.
#ifndef ORVALLINE_PLATFORM_EVENT_LOG_H_
#define ORVALLINE_PLATFORM_EVENT_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::platform {

enum class EventType { kInformation, kWarning, kError };

// The registry key (below HKEY_LOCAL_MACHINE) of the event sources.
inline constexpr char kEventSourceParentKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// True when the source's key exists below kEventSourceParentKey; checked anew on every
// call.
bool IsEventSourceRegistered(std::string_view source);

// A handle on the event log for one source (the registered event source of Windows).
class EventSource {
 public:
  EventSource() = default;
  ~EventSource();
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Opens the log for `source`. False with the last system error when the log cannot
  // be opened (for example the event log file cannot be created) or the name is empty
  // or does not convert.
  bool Open(std::string_view source);

  // Writes one event. False with the last system error when the object is not open
  // (6), the text does not convert (1113) or the write fails.
  bool Report(EventType type, uint32_t event_id, std::string_view text);

  void Close();

 private:
  int fd_ = -1;          // event log file under a machine root
  bool syslog_ = false;  // open on syslog under the system layout
  std::string source_utf8_;
};

// Open, report, close in one call.
bool WriteEvent(std::string_view source, EventType type, uint32_t event_id,
                std::string_view text);

// The type word used in the event log file.
const char* EventTypeWord(EventType type);

// Writes one line of CP932 text to the debug output; a line end is added. Never fails.
void DebugOutput(std::string_view text);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_EVENT_LOG_H_
