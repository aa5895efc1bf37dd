// The progress of one update download as CUpdateProgressDlg shows it: the texts of
// its controls, the percentage, and the view that shows them (a window, or lines in
// the debug output when there is no display).
//
// A model and its view belong to one download thread. A view may hand the texts to
// another thread (the GUI thread) internally; Cancelled may then change at any time.
// Texts are CP932.
#ifndef ORVALLINE_LOCAL_UPDATE_PROGRESS_H_
#define ORVALLINE_LOCAL_UPDATE_PROGRESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orv::local {

// Control ids of the progress window.
inline constexpr int kProgressStatusId = 1003;
inline constexpr int kProgressBarId = 1004;
inline constexpr int kProgressNameId = 1011;
inline constexpr int kProgressFileId = 1012;
inline constexpr int kProgressSizeId = 1013;
inline constexpr int kProgressCancelId = 2;

// What the window shows.
struct UpdateProgressTexts {
  std::string title;   // window title
  std::string status;  // 1003
  std::string name;    // 1011
  std::string file;    // 1012
  std::string size;    // 1013
  int percent = 0;     // 1004, 0 to 100
  // What the receiving texts were made from (all 0 while waiting): the file being
  // received (index from 0, of file_count), its name and bytes.
  uint32_t file_index = 0;
  uint32_t file_count = 0;
  std::string file_name;
  uint64_t received = 0;
  uint64_t file_size = 0;
  friend bool operator==(const UpdateProgressTexts&,
                         const UpdateProgressTexts&) = default;
};

// Percentage of a download of `count` files that is at byte `received` of file
// `index` (from 0) of `size` bytes: 100/count * index + 100/count * received/size,
// truncated. A file of size 0 counts as complete. 0 for count 0; at most 100.
int DownloadPercentage(uint32_t index, uint32_t count, uint64_t received, uint64_t size);

// Whole mebibytes (bytes / 1,048,576, truncated, at least 1) with a comma every three
// digits: 0 -> "1", 5,242,880 -> "5", 1,048,576,000,000 -> "1,000,000".
std::string MebibyteText(uint64_t bytes);

// The texts and how they change.
class UpdateProgressModel {
 public:
  // The waiting state: title "[name]", the waiting status, no file, no size.
  explicit UpdateProgressModel(std::string_view name);

  // The waiting status followed by `dots` (0 to 2) "。".
  void SetWaiting(int dots);
  // The receiving state for byte `received` of file `index` (from 0) of `count`,
  // named `file_name` (name and extension), of `size` bytes.
  void SetReceiving(uint32_t index, uint32_t count, std::string_view file_name,
                    uint64_t received, uint64_t size);

  const UpdateProgressTexts& texts() const { return texts_; }

 private:
  std::string name_;
  UpdateProgressTexts texts_;
};

// Shows the progress. Destroying the view destroys its window.
class UpdateProgressView {
 public:
  virtual ~UpdateProgressView() = default;
  // Shows `texts`: the first call creates and shows the window; every call writes only
  // the controls whose text differs and processes the window's pending messages.
  virtual void Show(const UpdateProgressTexts& texts) = 0;
  // True once the user pressed "キャンセル" or closed the window.
  virtual bool Cancelled() = 0;
};

// A size with a unit that fits `total`: "200 B", "12.5 KB", "3.0 MB", "1.2 GB"
// (1 KB = 1024 bytes); `part` in the same unit before it: "0 / 200 B",
// "1.5 / 3.0 MB".
std::string ByteCountText(uint64_t part, uint64_t total);

// The view without a display (and the debug-output side of a window): one line per
// step of the download: once while waiting (whatever the dots), then whenever the
// file changes or the percentage enters a new tenth, and at 100%. It cannot be
// cancelled.
class DebugOutputProgressView : public UpdateProgressView {
 public:
  void Show(const UpdateProgressTexts& texts) override;
  bool Cancelled() override { return false; }

  // The line written for `texts`: "OrvallineLocal: [NAME] " and the waiting status, or
  // "OrvallineLocal: [NAME] 37% FILE (2 / 4) 3.0 / 6.0 MB".
  static std::string Line(const UpdateProgressTexts& texts);

 private:
  bool shown_ = false;
  std::string last_step_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_UPDATE_PROGRESS_H_
