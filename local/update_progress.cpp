/*
 * Builds the texts an update download shows and writes them as debug-output lines.
 * UpdateProgressModel starts in the waiting state, SetWaiting changes only the dots of its status,
 * and SetReceiving derives the percentage, title, status, file and size texts from the file
 * position and keeps the raw figures beside them. DebugOutputProgressView builds its line from
 * those raw figures rather than from the window texts, and writes it only when the step changes.
 * AgentPrompter::CreateUpdateProgress hands out that view.
 */
#include "local/update_progress.h"

#include <cstdio>
#include <iterator>

#include "local/jp_text.h"
#include "local/server_connect_error.h"
#include "platform/event_log.h"

namespace orv::local {
namespace {

constexpr char kNoValue[] = "--------";
constexpr uint64_t kMebibyte = 1048576;

std::string WaitingStatus(int dots) {
  std::string status = Sjis("アップデートの取得待機中です。しばらくお待ちください。");
  for (int i = 0; i < dots; ++i) status += Sjis("。");
  return status;
}

std::string GroupedDecimal(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end: for
    // 1234567, i = 1 leaves 6 and i = 4 leaves 3, giving 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

int DownloadPercentage(uint32_t index, uint32_t count, uint64_t received, uint64_t size) {
  if (count == 0) return 0;
  double share = 100.0 / count;
  // A file of size 0 counts as fully received; a received count past the size is capped so one
  // file never adds more than its share.
  double file_part = size == 0 ? 1.0 : static_cast<double>(received) / size;
  if (file_part > 1.0) file_part = 1.0;
  // File 1 of 4 at 3 of 6 MiB: 25 * 1 + 25 * 0.5 = 37.5, truncated to 37.
  int percent = static_cast<int>(share * index + share * file_part);
  return percent > 100 ? 100 : percent;
}

std::string MebibyteText(uint64_t bytes) {
  uint64_t whole = bytes / kMebibyte;
  // Anything under one mebibyte, including 0 bytes, reads as 1.
  return GroupedDecimal(whole == 0 ? 1 : whole);
}

UpdateProgressModel::UpdateProgressModel(std::string_view name) : name_(name) {
  texts_.title = "[" + name_ + "]";
  texts_.status = WaitingStatus(0);
  texts_.name = name_;
  texts_.file = kNoValue;
  texts_.size = kNoValue;
}

void UpdateProgressModel::SetWaiting(int dots) { texts_.status = WaitingStatus(dots); }

std::string ByteCountText(uint64_t part, uint64_t total) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (total < 1024) return std::to_string(part) + " / " + std::to_string(total) + " B";
  double divisor = 1024;
  size_t unit = 0;
  // The loop stops at TB, so 2^50 bytes reads 1024.0 TB rather than moving to a larger unit.
  while (unit + 1 < std::size(kUnits) && total / divisor >= 1024) {
    divisor *= 1024;
    ++unit;
  }
  char text[96];
  std::snprintf(text, sizeof(text), "%.1f / %.1f %s", part / divisor, total / divisor,
                kUnits[unit]);
  return text;
}

void UpdateProgressModel::SetReceiving(uint32_t index, uint32_t count,
                                       std::string_view file_name, uint64_t received,
                                       uint64_t size) {
  int percent = DownloadPercentage(index, count, received, size);
  std::string number = std::to_string(percent);
  texts_.percent = percent;
  texts_.title = "[" + name_ + "] " + number + "%";
  texts_.status = Sjis("アップデートを取得中です... (") + number + "%)";
  // The position is shown from 1 inside full-width parentheses; an empty file name shows the
  // placeholder instead.
  texts_.file = file_name.empty()
                    ? std::string(kNoValue)
                    : std::string(file_name) + Sjis("　（") + std::to_string(index + 1) +
                          " / " + std::to_string(count) + Sjis("）");
  texts_.size = size == 0 ? std::string(kNoValue)
                          : MebibyteText(received) + " / " + MebibyteText(size) + " (MB)";
  texts_.file_index = index;
  texts_.file_count = count;
  texts_.file_name = std::string(file_name);
  texts_.received = received;
  texts_.file_size = size;
}

std::string DebugOutputProgressView::Line(const UpdateProgressTexts& texts) {
  std::string line = "OrvallineLocal: [" + texts.name + "] ";
  // file_count 0 marks the waiting state, so the dots never change the line.
  if (texts.file_count == 0) return line + WaitingStatus(0);
  line += std::to_string(texts.percent) + "% ";
  line += texts.file_name.empty() ? std::string(kNoValue) : texts.file_name;
  line += " (" + std::to_string(texts.file_index + 1) + " / " +
          std::to_string(texts.file_count) + ")";
  if (texts.file_size != 0) line += " " + ByteCountText(texts.received, texts.file_size);
  return line;
}

void DebugOutputProgressView::Show(const UpdateProgressTexts& texts) {
  // A step: waiting, or a file and a tenth of the percentage (100% is a tenth of its
  // own).
  std::string step = "waiting";
  if (texts.file_count != 0) {
    // 37% in file 0 gives "0/3"; 100% gives a tenth of 10, so it is written even after 90 to 99.
    step = std::to_string(texts.file_index) + "/" + std::to_string(texts.percent / 10);
  }
  // The first call always writes; later calls with the same step write nothing.
  if (shown_ && step == last_step_) return;
  shown_ = true;
  last_step_ = step;
  platform::DebugOutput(Line(texts));
}

std::unique_ptr<UpdateProgressView> AgentPrompter::CreateUpdateProgress() {
  return std::make_unique<DebugOutputProgressView>();
}

}  // namespace orv::local
