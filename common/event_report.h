// Event reporting and state dumps of the unattended programs.
//
// EventReporter writes events of one source (the program's service name) to the
// event log when that source is registered (checked anew for every event), and to the
// debug output otherwise. Every report returns the code it was given, so that a
// caller can report and return in one step; it never fails its caller and never
// throws: its own failures go to the debug output.
//
// DumpWriter writes the tree-shaped state dump to the debug output: a section is a
// rule line and a title line, then one line per field; nested sections are indented
// by one ideographic space per level. Labels, titles and texts are CP932.
//
// Thread safety: EventReporter keeps no state beyond its source name; any thread may
// use it. A DumpWriter belongs to one thread.
#ifndef ORVALLINE_COMMON_EVENT_REPORT_H_
#define ORVALLINE_COMMON_EVENT_REPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

// Event kinds; any other value writes nothing.
enum EventKind : uint32_t {
  kEventInformation = 1,
  kEventWarning = 2,
  kEventError = 3,
};

inline constexpr char kServerEventSource[] = "OrvallineServerService";
inline constexpr char kLocalEventSource[] = "OrvallineLocalService";

class EventReporter {
 public:
  explicit EventReporter(std::string source) : source_(std::move(source)) {}

  // Writes `text` (CP932) as an event of `kind` with event ID `code`. Empty text or an
  // unknown kind writes nothing. Returns `code`.
  uint32_t Write(uint32_t kind, uint32_t code, std::string_view text) const;
  // Text = the message of `code`.
  uint32_t Report(uint32_t kind, uint32_t code) const;
  // Text = the composed message of `code` and `extended`.
  uint32_t Report(uint32_t kind, uint32_t code, uint32_t extended) const;

  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The process's reporter: set once at start-up (before any thread uses it) with the
// program's source; until then events go to the debug output only.
void SetProcessEventSource(std::string_view source);
uint32_t ReportEvent(uint32_t kind, uint32_t code);
uint32_t ReportEvent(uint32_t kind, uint32_t code, uint32_t extended);
uint32_t WriteEventText(uint32_t kind, uint32_t code, std::string_view text);

// Writes a state dump, one line per call of the sink (by default DebugOutput).
//
//   DumpWriter dump;
//   dump.Section(title);          // "────────────" and the title
//   dump.Text(label, value);      // "　├ label：value"
//   DumpWriter inner = dump.Nested();  // prefix extended by "　"
class DumpWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  DumpWriter();  // writes to the debug output
  explicit DumpWriter(Sink sink, std::string prefix = {});

  // The rule line and the title line of a section.
  void Section(std::string_view title);
  // Field lines: text as is, "%d", "%lu" and "0x%08X".
  void Text(std::string_view label, std::string_view value);
  void Int(std::string_view label, int value);
  void Unsigned(std::string_view label, unsigned long value);
  void Hex(std::string_view label, uint32_t value);

  // A writer for the elements of a collection: same sink, prefix + "　".
  DumpWriter Nested() const;

  const std::string& prefix() const { return prefix_; }

 private:
  void Field(std::string_view label, std::string_view value);

  Sink sink_;
  std::string prefix_;
};

}  // namespace orv

#endif  // ORVALLINE_COMMON_EVENT_REPORT_H_
