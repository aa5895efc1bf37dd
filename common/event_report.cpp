/*
 * Writes CP932 texts of one named source to the platform event log, or to the debug output when
 * that is not possible, and writes indented state-dump lines through a sink. EventReporter::Write
 * maps the kind, checks registration on every call, then opens, reports and closes an event
 * source. Report builds the text from the code's message and hands it to Write. The free functions
 * build a temporary reporter from the source stored by SetProcessEventSource. DumpWriter joins its
 * prefix with rule, branch and colon texts converted once to CP932, and Nested adds one indent.
 */
#include "common/event_report.h"

#include <cstdio>

#include "common/error_messages.h"
#include "common/message_format.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/system_error.h"

namespace orv {
namespace {

// Fixed texts of this file, kept in UTF-8 here and handed out in CP932.
std::string Cp932(const char* utf8) { return cp932::FromUtf8(utf8); }

// A text with one "%lu" for a system error, filled, in CP932.
std::string WithError(const char* utf8_text, uint32_t error) {
  // FormatMessageText fills the single "%lu" with `error`.
  return FormatMessageText(Cp932(utf8_text), {error});
}

// The source is empty until SetProcessEventSource runs, and an empty source sends every event to
// the debug output.
std::string& ProcessSource() {
  static std::string source;
  return source;
}

const std::string& Rule() {
  static const std::string rule = Cp932("────────────");
  return rule;
}

const std::string& Branch() {
  static const std::string branch = Cp932("　├ ");
  return branch;
}

const std::string& Colon() {
  static const std::string colon = Cp932("：");
  return colon;
}

const std::string& Indent() {
  static const std::string indent = Cp932("　");
  return indent;
}

}  // namespace

uint32_t EventReporter::Write(uint32_t kind, uint32_t code, std::string_view text) const {
  platform::EventType type;
  switch (kind) {
    case kEventInformation:
      type = platform::EventType::kInformation;
      break;
    case kEventWarning:
      type = platform::EventType::kWarning;
      break;
    case kEventError:
      type = platform::EventType::kError;
      break;
    default:
      // An unknown kind writes nothing at all, not even to the debug output.
      return code;
  }
  if (text.empty()) return code;
  try {
    // Registration is checked on every call, so a source registered later takes effect at once.
    if (source_.empty() || !platform::IsEventSourceRegistered(source_)) {
      // The fallback writes the bare text with no kind or code.
      platform::DebugOutput(text);
      return code;
    }
    platform::EventSource event_source;
    // When the log cannot be opened, a line carrying the last system error in brackets goes to the
    // debug output.
    if (!event_source.Open(source_)) {
      platform::DebugOutput(
          WithError("イベントログのハンドルオープンに失敗しました。[%lu]",
                    platform::LastSystemError()));
      return code;
    }
    // A failed report is logged, and Close still runs afterwards.
    if (!event_source.Report(type, code, text)) {
      platform::DebugOutput(WithError("イベントログのログ登録に失敗しました。[%lu]",
                                      platform::LastSystemError()));
    }
    event_source.Close();
  } catch (...) {
    // Building the fallback text can itself throw, so it gets its own guard; no exception leaves
    // Write.
    try {
      platform::DebugOutput(
          WithError("例外発生によりイベントログ登録に失敗しました。[%lu]",
                    platform::LastSystemError()));
    } catch (...) {
      // Nothing is left to report with.
    }
  }
  return code;
}

uint32_t EventReporter::Report(uint32_t kind, uint32_t code) const {
  try {
    // Any throw while fetching the message text still returns `code`, so Report never fails its
    // caller.
    return Write(kind, code, GetErrorText(code));
  } catch (...) {
    return code;
  }
}

uint32_t EventReporter::Report(uint32_t kind, uint32_t code, uint32_t extended) const {
  try {
    return Write(kind, code, ComposeErrorMessage(code, extended));
  } catch (...) {
    return code;
  }
}

void SetProcessEventSource(std::string_view source) { ProcessSource() = source; }

uint32_t ReportEvent(uint32_t kind, uint32_t code) {
  // Each call builds a fresh reporter from the current process source.
  return EventReporter(ProcessSource()).Report(kind, code);
}

uint32_t ReportEvent(uint32_t kind, uint32_t code, uint32_t extended) {
  return EventReporter(ProcessSource()).Report(kind, code, extended);
}

uint32_t WriteEventText(uint32_t kind, uint32_t code, std::string_view text) {
  return EventReporter(ProcessSource()).Write(kind, code, text);
}

// ---- DumpWriter ----

DumpWriter::DumpWriter()
    : sink_([](std::string_view line) { platform::DebugOutput(line); }) {}

// The default prefix is empty, giving top-level lines.
DumpWriter::DumpWriter(Sink sink, std::string prefix)
    : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

void DumpWriter::Section(std::string_view title) {
  // The rule line carries the prefix too, so a nested section's rule is indented with its fields.
  sink_(prefix_ + Rule());
  std::string line = prefix_;
  line += title;
  sink_(line);
}

void DumpWriter::Field(std::string_view label, std::string_view value) {
  std::string line = prefix_;
  line += Branch();
  line += label;
  line += Colon();
  line += value;
  sink_(line);
}

void DumpWriter::Text(std::string_view label, std::string_view value) {
  Field(label, value);
}

void DumpWriter::Int(std::string_view label, int value) {
  Field(label, std::to_string(value));
}

void DumpWriter::Unsigned(std::string_view label, unsigned long value) {
  Field(label, std::to_string(value));
}

void DumpWriter::Hex(std::string_view label, uint32_t value) {
  char text[16];
  // For example, 0xabcdef prints as "0x00ABCDEF", which is 10 characters and fits in 16 bytes.
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
  Field(label, text);
}

// The nested writer shares the sink, and one level deeper its field lines begin with two
// ideographic spaces before the branch.
DumpWriter DumpWriter::Nested() const { return DumpWriter(sink_, prefix_ + Indent()); }

}  // namespace orv
