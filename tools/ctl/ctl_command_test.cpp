/*
 * Checks ParseCommandLine in two ways. A table of bad command lines must each give no command, a
 * one-line reason holding a given phrase, and a usage line. A few good command lines must fill the
 * right fields, including the CP932 forms of the names.
 */
#include "tools/ctl/ctl_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp932.h"

namespace orv::ctl {
namespace {

TEST(CtlCommand, BadCommandLinesGiveAReasonAndTheUsage) {
  // 64 bytes is one more than the 63 that fit the 64-byte system field beside its terminating NUL;
  // the 32-byte server name below is over by one in the same way.
  const std::string long_system(64, 'S');
  // After "/tmp/", this file name is one byte more than the 259 that fit the 260-byte file field.
  const std::string long_file(260, 'F');
  const struct {
    std::vector<std::string> args;
    const char* reason_part;
  } cases[] = {
      {{}, "no verb"},
      {{"frobnicate"}, "unknown verb"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "extra"}, "unexpected argument"},
      {{"status", "--server"}, "needs a value"},
      {{"status", "--server", "A", "--server", "B"}, "twice"},
      {{"status", "--server", std::string(32, 'N')}, "longer than 31 bytes"},
      {{"status", "--server", "Ω\xE2\x82\xAC"}, "Shift-JIS cannot hold"},
      {{"updates", "--server", "SRV"}, "does not take --server"},
      {{"updates", long_system}, "longer than 63 bytes"},
      {{"check", "A", "B"}, "unexpected argument"},
      {{"add"}, "at least one PATH"},
      {{"add", "/tmp/" + long_file}, "longer than 259"},
      {{"add", "/tmp/"}, "names no file"},
      {{"add", "x.exe", "--all"}, "does not take --all"},
      {{"remove"}, "needs SYSTEM"},
      {{"remove", "PALVEX"}, "FILE or --all"},
      {{"remove", "PALVEX", "F.exe", "G.exe"}, "unexpected argument"},
      {{"remove", "PALVEX", "F.exe", "--all"}, "takes no FILE"},
      {{"remove", "PALVEX", "../F.exe"}, "not a plain file name"},
      {{"remove", "PALVEX", "\xE2\x82\xAC.exe"}, "Shift-JIS cannot hold"},
      {{"remove", "", "F.exe"}, "empty"},
      {{"server"}, "start or stop"},
      {{"server", "restart"}, "start or stop"},
      {{"server", "stop", "--wait", "-5"}, "milliseconds"},
      {{"server", "stop", "--wait", "99999999999"}, "milliseconds"},
      {{"server", "start", "--wait", "5"}, "does not take --wait"},
      {{"clients", "--descending"}, "needs --sort"},
      {{"help", "nope"}, "unknown verb"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments label each case, so a failing case shows which command line it was.
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    ParseOutcome outcome = ParseCommandLine(c.args);
    EXPECT_FALSE(outcome.command.has_value());
    EXPECT_NE(outcome.reason.find(c.reason_part), std::string::npos) << outcome.reason;
    // The reason must stay on one line, since RunOrvallinectl prints it straight after
    // "orvallinectl: ".
    EXPECT_EQ(outcome.reason.find('\n'), std::string::npos);
    // rfind starting at position 0 tests only whether the usage begins with "usage:".
    EXPECT_EQ(outcome.usage.rfind("usage:", 0), 0u) << outcome.usage;
  }
}

TEST(CtlCommand, GoodCommandLines) {
  // Options may stand before the verb and may take "=VALUE"; the full-width name must come back in
  // its CP932 form.
  ParseOutcome status = ParseCommandLine({"--json", "status", "--server=ＳＲＶ"});
  ASSERT_TRUE(status.command) << status.reason;
  EXPECT_EQ(status.command->verb, Verb::kStatus);
  EXPECT_TRUE(status.command->json);
  EXPECT_EQ(status.command->server, cp932::FromUtf8("ＳＲＶ"));

  // "--" ends the options, so "--odd-name.exe" is kept as a path and not taken as an option.
  ParseOutcome add = ParseCommandLine(
      {"add", "a/PALVEX3400UP3300.exe", "--yes", "--overwrite", "--", "--odd-name.exe"});
  ASSERT_TRUE(add.command) << add.reason;
  EXPECT_EQ(add.command->paths,
            (std::vector<std::string>{"a/PALVEX3400UP3300.exe", "--odd-name.exe"}));
  EXPECT_TRUE(add.command->yes && add.command->overwrite);

  ParseOutcome remove = ParseCommandLine({"remove", "ネスカ", "--all", "--yes"});
  ASSERT_TRUE(remove.command) << remove.reason;
  EXPECT_EQ(remove.command->system, cp932::FromUtf8("ネスカ"));
  EXPECT_TRUE(remove.command->all);

  // The largest uint32 value is accepted, while the 11-digit value among the bad cases is
  // rejected.
  ParseOutcome stop = ParseCommandLine({"server", "stop", "--wait", "4294967295"});
  ASSERT_TRUE(stop.command) << stop.reason;
  EXPECT_EQ(stop.command->verb, Verb::kServerStop);
  EXPECT_EQ(stop.command->wait_ms, 4294967295u);

  // "--help" after a verb turns the command into help on that verb.
  ParseOutcome help = ParseCommandLine({"check", "--help"});
  ASSERT_TRUE(help.command);
  EXPECT_EQ(help.command->verb, Verb::kHelp);
  EXPECT_EQ(help.command->help_topic, "check");
  EXPECT_NE(VerbHelp("check").find("orvallinectl check [SYSTEM]"), std::string::npos);
}

}  // namespace
}  // namespace orv::ctl
