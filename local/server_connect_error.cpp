/*
 * Holds the texts and button logic of the question shown when the server cannot be reached.
 * Message picks its text by extended code. ComputerCandidates merges LMHOSTS names, earlier
 * choices and the current server, dropping case-insensitive duplicates. ComputerChosen trims a
 * picked name, stores it through the callback, and on success makes it the current server.
 * AsPromptQuestion packs the same texts for a display-less prompt.
 */
#include "local/server_connect_error.h"

#include "common/message_format.h"
#include "local/jp_text.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/lmhosts.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Strips only spaces and tabs at both ends; an all-blank text yields an empty string.
std::string TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

// Empty names are skipped, and the first spelling wins: "ws1" after "WS1" is dropped under the
// CP932 case-insensitive comparison.
void AddUnique(std::vector<std::string>* names, const std::string& name) {
  if (name.empty()) return;
  for (const std::string& existing : *names) {
    if (cp932::EqualsNoCase(existing, name)) return;
  }
  names->push_back(name);
}

}  // namespace

ServerConnectErrorModel::ServerConnectErrorModel(std::string title,
                                                 std::string server_name,
                                                 uint32_t extended_code,
                                                 StoreServerName store)
    : title_(std::move(title)),
      server_name_(std::move(server_name)),
      extended_code_(extended_code),
      store_(std::move(store)) {}

std::string ServerConnectErrorModel::Message() const {
  // The pipe-not-found code gives the server-not-running text with the server name.
  if (extended_code_ == platform::kErrorFileNotFound) {
    return FormatMessageText(
        Sjis("Orvallineサーバーが起動していません。\n"
             "Orvallineサーバーコンピュータ %s を再起動後に確認してください。"),
        {server_name_});
  }
  // The bad-network-path code gives the computer-not-found text with the server name.
  if (extended_code_ == platform::kErrorBadNetPath) {
    return FormatMessageText(
        Sjis("Orvallineサーバーコンピュータ　%s　が見つかりません。\n"
             "コンピュータの起動状態とネットワーク接続状態を確認してください。"),
        {server_name_});
  }
  // For any other code the message is empty, and AsPromptQuestion's text then starts with a line
  // break.
  return {};
}

std::string ServerConnectErrorModel::Question() {
  return Sjis("Orvallineサーバコンピュータを別のコンピュータに変更しますか？");
}
std::string ServerConnectErrorModel::YesLabel() { return Sjis("はい(&Y)"); }
std::string ServerConnectErrorModel::NoLabel() { return Sjis("いいえ(&N)"); }
std::string ServerConnectErrorModel::ReconnectLabel() { return Sjis("再接続(&R)"); }
std::string ServerConnectErrorModel::ChooserCaption() { return Sjis("コンピュータ選択"); }
std::string ServerConnectErrorModel::ChooserInstruction() {
  return Sjis("Orvallineサーバーコンピュータを指定してください。");
}
std::string ServerConnectErrorModel::StoreFailedMessage(uint32_t system_error) {
  return FormatMessageText(
      Sjis("Orvallineサーバーコンピュータの登録に失敗しました。[%lu]"), {system_error});
}

std::vector<std::string> ServerConnectErrorModel::ComputerCandidates(
    const std::vector<std::string>& earlier_choices) const {
  std::vector<std::string> names;
  for (const std::string& name : platform::LmhostsComputerNames())
    AddUnique(&names, name);
  // Earlier choices are trimmed before comparison; LMHOSTS names are taken as they come.
  for (const std::string& name : earlier_choices) AddUnique(&names, TrimBlanks(name));
  // The current server comes last, so it is added only when no earlier entry matches it.
  AddUnique(&names, server_name_);
  return names;
}

ConnectErrorOutcome ServerConnectErrorModel::Reconnect() const {
  return {true, kConnectErrorRetry, {}};
}

ConnectErrorOutcome ServerConnectErrorModel::No() const {
  return {true, kConnectErrorNo, {}};
}

ConnectErrorOutcome ServerConnectErrorModel::ComputerChosen(
    const std::optional<std::string>& name) {
  // A cancel or a blank name gives the default outcome: close is false and there is no message, so
  // the dialog stays.
  if (!name) return {};
  std::string chosen = TrimBlanks(*name);
  if (chosen.empty()) return {};
  // Without a store callback the choice fails with the invalid-function code, which is shown as a
  // store failure.
  uint32_t error = store_ ? store_(chosen) : platform::kErrorInvalidFunction;
  if (error != 0) return {false, 0, StoreFailedMessage(error)};
  // server_name_ changes only after a successful store, so a later Message names the new computer.
  server_name_ = chosen;
  return {true, kConnectErrorRetry, {}};
}

platform::PromptQuestion ServerConnectErrorModel::AsPromptQuestion() const {
  platform::PromptQuestion question;
  question.caption = title_;
  question.text = Message() + "\n" + Question();
  question.buttons = {platform::kAnswerYes, platform::kAnswerNo, platform::kAnswerRetry};
  question.icon = platform::PromptIcon::kWarning;
  // Defaults to the no answer, the one that gives up.
  question.default_answer = platform::kAnswerNo;
  return question;
}

}  // namespace orv::local
