/*
 * Checks the user-visible error texts and the peer-answer mappings against expectations written in
 * UTF-8. Each expected string is converted to CP932 before a byte-for-byte comparison, so these
 * tests pin down both the wording and the encoding. The table tests cover every coded text and the
 * generic fallback. The composition tests cover the extended-code suffix, and the mapping tests
 * check which answers keep or drop their detail.
 */
#include "common/error_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/cp932.h"

namespace orv {
namespace {

// The conversion's result is checked too, so a literal that CP932 cannot represent fails the test
// instead of comparing against a partial string.
std::string Sjis(const char* utf8) {
  std::string out;
  EXPECT_TRUE(cp932::FromUtf8(utf8, &out)) << utf8;
  return out;
}

// One row of kTexts: a code and its expected UTF-8 text. The codes with an empty text are listed
// as well, so they are pinned as empty.
struct TextCase {
  uint32_t code;
  const char* utf8;
};

// Every code of the table with its text as users read it.
constexpr TextCase kTexts[] = {
    {1, "処理はキャンセルされました。"},
    {1001, "メモリが不足しています。"},
    {1002, "モジュールのロードに失敗しました。"},
    {1003, "ファイルが見つかりません。"},
    {1004, "プロセスの作成に失敗しました。"},
    {1005, "スレッドの作成に失敗しました。"},
    {1006, "データ受信用の通信経路を作成できません。"},
    {1007, "データ送信用の通信経路を開くことができません。"},
    {1008, "データの受信に失敗しました。"},
    {1009, "データの送信に失敗しました。"},
    {1010, "ファイルのリネームに失敗しました。"},
    {1011, "ファイルのコピーに失敗しました。"},
    {1012, "ファイルの削除に失敗しました。"},
    {1013, "ファイルのオープンに失敗しました。"},
    {1014, "ファイルへの書き込みに失敗しました。"},
    {1015, "レジストリへの登録に失敗しました。"},
    {1016, "レジストリからの値の取得に失敗しました。"},
    {1017, "フォルダの作成に失敗しました。"},
    {1018, "サービスコントロールマネージャのオープンに失敗しました。"},
    {1019, "サービスの作成に失敗しました。"},
    {1020, "サービスのオープンに失敗しました。"},
    {1021, "サービスの削除に失敗しました。"},
    {1022, "サービスの開始に失敗しました。"},
    {1023, "サービスの停止に失敗しました。"},
    {1024, "処理を行う前に再起動が必要です。"},
    {1025, "特殊フォルダの取得に失敗しました。"},
    {1026, "ショートカットの作成に失敗しました。"},
    {2001, "多重起動防止処理に失敗しました。"},
    {2002, "Orvallineサーバーは既に起動されています。"},
    {2003, "Orvallineクライアントは既に起動されています。"},
    {2004, "Orvalline管理ツールは既に起動されています。"},
    {2005, "実行環境が適切ではありません。インストールに失敗している可能性があります。"},
    {2006, "Orvallineサーバーに接続できません。"},
    {2007, "Orvallineクライアントに接続できません。"},
    {2008,
     "アプリケーションがOrvallineクライアントに登録されていません。アプリケーションのイン"
     "ストールに失敗している可能性があります。"},
    {6001, "クライアントはOrvallineサーバーに接続されていません。"},
    {6002, "クライアントはOrvallineサーバーへの再接続が必要です。"},
    {6009, "同一クライアント名の接続制限(最大99999台)に達しました。"},
    {7001, "アップデートモジュールが存在します。"},
    {7002, "アップデートを開始します。"},
    {7003, "アップデートを開始することができません。"},
    {7004, "アップデートモジュールが登録されていません。"},
    {7005, "現在アップデート中です。"},
    {7006, "アップデートモジュールは現在編集が禁止されています。"},
    {7007, "他クライアントが現在アップデート中です。"},
    {7008, "アップデート後バージョンが適用可能バージョンよりも低く設定されています。"},
    {8001, "Orvallineクライアントがインストールされていません。"},
    {8002,
     "Orvallineクライアントに接続できません。Orvallineクライアントがフリーズしている可能"
     "性があります。"},
    {8003, "Orvallineクライアントの起動に失敗しました。"},
    {8004, ""},
    {8005, "OrvallineサーバーにOrvallineクライアントのアップデートが登録されています。"},
    {8006, "Orvallineクライアントのアップデートを開始できませんでした。"},
    {8007,
     "Orvallineクライアントに接続できません。Orvallineクライアントが起動していないか、フ"
     "リーズしている可能性があります。"},
    {8008, "Orvallineクライアントへのデータの送信に失敗しました。"},
    {8009, "Orvallineクライアントからのデータの受信に失敗しました。"},
    {8010,
     "Orvallineサーバーに接続できません。Orvallineサーバーが起動していないか、フリーズし"
     "ている可能性があります。"},
    {8011, "Orvallineサーバーにアプリケーションのアップデートが登録されています。"},
    {8012, ""},
    {8013, "アプリケーションのアップデートを開始できませんでした。"},
    {8014, "アプリケーションは現在アップデート中です。"},
    {8024,
     "アプリケーションシステム情報の読み込みに失敗しました。ファイルが他アプリケーション"
     "により読み取り中か破損している可能性があります。"},
    {8026,
     "アプリケーションシステム情報の書き出しに失敗しました。ファイルが他アプリケーション"
     "により読み取り中の可能性があります。"},
    {9001, "Orvallineサーバーがインストールされていません。"},
    {9002,
     "Orvallineサーバーに接続できません。Orvallineサーバーがフリーズしている可能性があり"
     "ます。"},
    {9003, "Orvallineサーバーの起動に失敗しました。"},
    {9004,
     "Orvallineサーバーに接続できません。Orvallineサーバーが起動していないか、フリーズし"
     "ている可能性があります。"},
    {9005, "Orvallineサーバーへのデータの送信に失敗しました。"},
    {9006, "Orvallineサーバーからのデータの受信に失敗しました。"},
    {9012, "Orvalline対応のアップデートファイルではありません。"},
    {9013,
     "アップデートが登録されていません。他ユーザによって削除された可能性があります。"},
    {9014,
     "アップデートは現在編集が禁止されています。他ユーザによって取得中の可能性があります"
     "。"},
};

TEST(ErrorTextTest, EveryTableCodeHasItsOwnText) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GetErrorText(c.code), Sjis(c.utf8));
  }
}

TEST(ErrorTextTest, CodesOutsideTheTableGetTheGenericText) {
  std::set<uint32_t> table;
  for (const TextCase& c : kTexts) table.insert(c.code);
  // Neighbours of every table entry and the group gaps.
  for (uint32_t code : {0u, 2u, 1000u, 1027u, 2009u, 6003u, 6008u, 6010u, 7009u, 8015u,
                        8025u, 8027u, 9007u, 9011u, 9015u, 4294967295u}) {
    SCOPED_TRACE(code);
    // The ASSERT keeps this list honest: adding one of these codes to the table stops the test
    // here instead of reporting a misleading mismatch.
    ASSERT_EQ(table.count(code), 0u);
    EXPECT_EQ(GetErrorText(code),
              Sjis("処理に失敗しました。[") + std::to_string(code) + "]");
  }
}

TEST(ErrorTextTest, TextsAreValidCp932WithoutLineBreaks) {
  for (const TextCase& c : kTexts) {
    std::string text = GetErrorText(c.code);
    std::string utf8;
    // Converting back to UTF-8 only succeeds on valid CP932 bytes; the two empty texts pass
    // trivially.
    EXPECT_TRUE(cp932::ToUtf8(text, &utf8)) << c.code;
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.code;
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.code;
  }
}

TEST(ComposeErrorMessageTest, Composition) {
  struct Case {
    uint32_t code;
    uint32_t extended;
    const char* expected;
  };
  // An extended code of 0 adds no suffix. An empty text never gets one, even with 4294967295. A
  // code outside the table keeps its bracketed number before the suffix.
  const Case cases[] = {
      {1003, 2, "ファイルが見つかりません。（エラーコード：2）"},
      {1003, 0, "ファイルが見つかりません。"},
      {8004, 0, ""},
      {8004, 5, ""},
      {8012, 0, ""},
      {8012, 4294967295u, ""},
      {12345, 0, "処理に失敗しました。[12345]"},
      {12345, 5, "処理に失敗しました。[12345]（エラーコード：5）"},
      {1, 4294967295u, "処理はキャンセルされました。（エラーコード：4294967295）"},
      {8013, 5,
       "アプリケーションのアップデートを開始できませんでした。（エラーコード：5）"},
      {6003, 0, "処理に失敗しました。[6003]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.extended);
    EXPECT_EQ(ComposeErrorMessage(c.code, c.extended), Sjis(c.expected));
  }
}

TEST(ComposeErrorMessageTest, ServerUnreachableTextsAreShared) {
  // 9004 and 8010 share one text, so their composed messages match for the same extended code as
  // well.
  EXPECT_EQ(GetErrorText(kErrServerConnect), GetErrorText(kErrLocalServerUnreachable));
  EXPECT_EQ(ComposeErrorMessage(9004, 231), ComposeErrorMessage(8010, 231));
}

TEST(PeerAnswerMappingTest, StartApEndApAndRemoveUpdate) {
  struct Case {
    ErrorPair (*map)(uint32_t, uint32_t);
    const char* name;
    uint32_t result;
    // Every mapping is called with detail 5, so an expected extended of 5 means the detail is
    // passed on, and 0 means the mapped code drops it.
    ErrorPair expected;  // for detail 5
  };
  // 0 gives {0, 0} despite the detail. Codes that a function does not map, such as 7004 for
  // StartAp or 2006 for RemoveUpdate, pass through unchanged with detail 5.
  const Case cases[] = {
      {MapStartApAnswer, "StartAp", 0, {0, 0}},
      {MapStartApAnswer, "StartAp", 2006, {8010, 5}},
      {MapStartApAnswer, "StartAp", 7001, {8011, 0}},
      {MapStartApAnswer, "StartAp", 7002, {8012, 0}},
      {MapStartApAnswer, "StartAp", 7003, {8013, 5}},
      {MapStartApAnswer, "StartAp", 7004, {7004, 5}},
      {MapStartApAnswer, "StartAp", 7005, {8014, 0}},
      {MapStartApAnswer, "StartAp", 2008, {2008, 5}},
      {MapEndApAnswer, "EndAp", 0, {0, 0}},
      {MapEndApAnswer, "EndAp", 2006, {8010, 5}},
      {MapEndApAnswer, "EndAp", 7001, {7001, 5}},
      {MapEndApAnswer, "EndAp", 7002, {7002, 5}},
      {MapEndApAnswer, "EndAp", 6003, {6003, 5}},
      {MapRemoveUpdateAnswer, "RemoveUpdate", 0, {0, 0}},
      {MapRemoveUpdateAnswer, "RemoveUpdate", 7004, {9013, 0}},
      {MapRemoveUpdateAnswer, "RemoveUpdate", 7006, {9014, 0}},
      {MapRemoveUpdateAnswer, "RemoveUpdate", 2006, {2006, 5}},
      {MapRemoveUpdateAnswer, "RemoveUpdate", 7001, {7001, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.result);
    ErrorPair got = c.map(c.result, 5);
    EXPECT_EQ(got.code, c.expected.code);
    EXPECT_EQ(got.extended, c.expected.extended);
  }
}

TEST(PeerAnswerMappingTest, LocalRunExitCode) {
  struct Case {
    uint32_t exit_code;
    // Every case uses system error 6; only 7001 and 7002 drop it.
    ErrorPair expected;  // for system error 6
  };
  // Exit code 0 means the agent ended without reporting a reason, so it becomes 8003 with the
  // system error. 2003 and 1 stand for codes with no mapping, which pass through.
  const Case cases[] = {
      {0, {8003, 6}},    {7001, {8005, 0}}, {7002, {8004, 0}},
      {7003, {8006, 6}}, {2003, {2003, 6}}, {1, {1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    ErrorPair got = MapLocalRunExitCode(c.exit_code, 6);
    EXPECT_EQ(got.code, c.expected.code);
    EXPECT_EQ(got.extended, c.expected.extended);
  }
}

}  // namespace
}  // namespace orv
