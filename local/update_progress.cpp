#include "local/update_progress.h"

#include "common/message_format.h"
#include "local/jp_text.h"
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
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

int DownloadPercentage(uint32_t index, uint32_t count, uint64_t received, uint64_t size) {
  if (count == 0) return 0;
  double share = 100.0 / count;
  double file_part = size == 0 ? 1.0 : static_cast<double>(received) / size;
  if (file_part > 1.0) file_part = 1.0;
  int percent = static_cast<int>(share * index + share * file_part);
  return percent > 100 ? 100 : percent;
}

std::string MebibyteText(uint64_t bytes) {
  uint64_t whole = bytes / kMebibyte;
  return GroupedDecimal(whole == 0 ? 1 : whole);
}

UpdateProgressModel::UpdateProgressModel(std::string_view name) : name_(name) {
  texts_.title = FormatMessageText("[%s]", {name_});
  texts_.status = WaitingStatus(0);
  texts_.name = name_;
  texts_.file = kNoValue;
  texts_.size = kNoValue;
}

void UpdateProgressModel::SetWaiting(int dots) { texts_.status = WaitingStatus(dots); }

void UpdateProgressModel::SetReceiving(uint32_t index, uint32_t count,
                                       std::string_view file_name, uint64_t received,
                                       uint64_t size) {
  int percent = DownloadPercentage(index, count, received, size);
  texts_.percent = percent;
  texts_.title = FormatMessageText("[%s] %d%%", {name_, percent});
  texts_.status =
      FormatMessageText(Sjis("アップデートを取得中です... (%d%%)"), {percent});
  texts_.file = file_name.empty() ? std::string(kNoValue)
                                  : FormatMessageText(Sjis("%s　（%d / %d）"),
                                                      {file_name, index + 1, count});
  texts_.size = size == 0 ? std::string(kNoValue)
                          : FormatMessageText("%s / %s (MB)", {MebibyteText(received),
                                                               MebibyteText(size)});
}

std::string DebugOutputProgressView::Line(const UpdateProgressTexts& texts) {
  return "OrvallineLocal: " + texts.title + " " + texts.status + " " + texts.file + " " +
         texts.size;
}

void DebugOutputProgressView::Show(const UpdateProgressTexts& texts) {
  if (shown_ && texts.status == last_.status && texts.file == last_.file) return;
  shown_ = true;
  last_ = texts;
  platform::DebugOutput(Line(texts));
}

}  // namespace orv::local
