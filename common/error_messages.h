// User-visible messages of result codes, and the mapping of peer answers onto the
// client library's own codes.
//
// Messages are CP932 byte strings without a trailing line break. All functions are
// pure (no state), reentrant and callable from any thread; they do not fail except
// by std::bad_alloc.
#ifndef ORVALLINE_COMMON_ERROR_MESSAGES_H_
#define ORVALLINE_COMMON_ERROR_MESSAGES_H_

#include <cstdint>
#include <string>

#include "common/error_codes.h"

namespace orv {

// The table text of `code`. A code without a text of its own gives the generic text
// "処理に失敗しました。[<code>]". 8004 and 8012 have the empty text.
std::string GetErrorText(uint32_t code);

// The message shown to users: GetErrorText(code), followed, when that text is not
// empty and `extended` is not 0, by "（エラーコード：<extended>）" (full-width
// brackets and colon, decimal). Code 0 is never composed by callers; it gives the
// generic text like any other code outside the table.
std::string ComposeErrorMessage(uint32_t code, uint32_t extended);

// Peer answers mapped onto the client library's results. Each takes the peer's
// result and its extended (detail) code and returns what the library records.
// Answers without a mapping pass through unchanged with the detail; 0 gives {0, 0}.

// ZUNQ_LocalStartAp: 2006 -> 8010 (detail), 7001 -> 8011, 7002 -> 8012,
// 7003 -> 8013 (detail), 7005 -> 8014.
ErrorPair MapStartApAnswer(uint32_t result, uint32_t detail);

// ZUNQ_LocalEndAp and ZUNQ_LocalNotifyApsysVerToServer: 2006 -> 8010 (detail).
ErrorPair MapEndApAnswer(uint32_t result, uint32_t detail);

// Exit code of an agent started by ZUNQ_LocalRun that ended before its pipe opened:
// 0 -> 8003 (system error), 7001 -> 8005, 7002 -> 8004, 7003 -> 8006 (system
// error), any other code -> that code (system error).
ErrorPair MapLocalRunExitCode(uint32_t exit_code, uint32_t system_error);

// ZUNQ_ServerRemoveUpdate: 7004 -> 9013, 7006 -> 9014.
ErrorPair MapRemoveUpdateAnswer(uint32_t result, uint32_t detail);

}  // namespace orv

#endif  // ORVALLINE_COMMON_ERROR_MESSAGES_H_
