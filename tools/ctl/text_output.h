// Output for people and for programs: text tables aligned by display width (a
// Japanese character takes two terminal columns), JSON values with stable key
// order, and CP932 texts turned into UTF-8 for the terminal.
//
// Pure helpers; callable from any thread.
#ifndef ORVALLINE_TOOLS_CTL_TEXT_OUTPUT_H_
#define ORVALLINE_TOOLS_CTL_TEXT_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::ctl {

// Terminal columns of a UTF-8 text: East Asian wide and full-width characters take
// two, combining marks none, everything else one. Bytes that are not UTF-8 count one
// column each.
size_t DisplayWidth(std::string_view utf8);

// The UTF-8 form of a CP932 text; bytes that do not convert are shown as \xNN.
std::string Utf8Of(std::string_view cp932);

// Rows of cells rendered as columns separated by two blanks, each cell padded to its
// column's display width; the last column is not padded.
class TextTable {
 public:
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// A JSON value built in place. Keys keep the order in which they are added.
class Json {
 public:
  static Json Object() { return Json(Kind::kObject); }
  static Json Array() { return Json(Kind::kArray); }
  static Json String(std::string_view utf8);
  static Json Number(uint64_t value);
  static Json Bool(bool value);
  static Json Null() { return Json(Kind::kNull); }

  // Object members and array elements; the calls return *this for chaining.
  Json& Set(std::string key, Json value);
  Json& Push(Json value);

  // The text, indented by two blanks per level, with a final line break.
  std::string Dump() const;

 private:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  explicit Json(Kind kind) : kind_(kind) {}
  void DumpTo(std::string& out, int indent) const;

  Kind kind_;
  std::string scalar_;  // number, string (escaped, quoted) or bool text
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> elements_;
};

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_TEXT_OUTPUT_H_
