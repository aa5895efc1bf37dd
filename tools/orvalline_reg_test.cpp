/*
 * Tests the registry tool both in-process through RunRegTool and as the built program run in a
 * child process with its output captured. Each test uses the machine root held by its
 * ScopedMachineRoot member, and checks results by reading the hive directly through the platform
 * registry functions. The cases cover REG_SZ and REG_DWORD round trips, case-insensitive keys and
 * names, the /f rules, refused input and a missing or non-folder machine root.
 */
#include "tools/orvalline_reg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace orv::tools {
namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, then closes the descriptor.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(fd);
  return text;
}

// Runs the built program with the current ORVALLINE_ROOT.
Result RunProgram(const std::vector<std::string>& args) {
  // ORV_BUILD_DIR must be defined when the test is compiled.
  std::string program = std::string(ORV_BUILD_DIR) + "/bin/orvalline-reg";
  int out[2], err[2];
  // A pipe failure returns a default Result, whose status is -1.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  // In the child, stdout and stderr are redirected into the pipes and the program is executed.
  // Status 127 means the exec itself failed.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write ends, so each Drain sees end of file once the child exits.
  close(out[1]);
  close(err[1]);
  Result result;
  result.err = Drain(err[0]);  // both outputs are small: no pipe fills up
  result.out = Drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class OrvallineRegTest : public ::testing::Test {
 protected:
  platform::ScopedMachineRoot root_;
};

// Runs the real program end to end and checks each change by reading the hive directly.
TEST_F(OrvallineRegTest, ProgramRoundTrips) {
  Result add =
      RunProgram({"add", "HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "/v",
                  "MonitorName", "/t", "REG_SZ", "/d", "Orvalline管理ツール", "/f"});
  ASSERT_EQ(add.status, 0) << add.err;
  // The program wrote the hive of this machine root, in CP932 at the interface.
  EXPECT_EQ(
      platform::RegistryGetText("SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "MonitorName"),
      cp932::FromUtf8("Orvalline管理ツール"));

  ASSERT_EQ(
      RunProgram({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel-Brouck\\OrvallineLocal",
                  "/v", "DebugMode", "/t", "REG_DWORD", "/d", "0x1f", "/f"})
          .status,
      0);
  EXPECT_EQ(
      platform::RegistryGetDword("SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "DebugMode"),
      31u);

  // Lowercase input must still be printed in the spelling stored in the hive, with the values
  // shown in UTF-8.
  Result query = RunProgram({"query", "hklm\\software\\tarsel-brouck\\orvallinelocal"});
  ASSERT_EQ(query.status, 0) << query.err;
  EXPECT_NE(
      query.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel-Brouck\\OrvallineLocal\n"),
      std::string::npos)
      << query.out;
  EXPECT_NE(query.out.find("    MonitorName    REG_SZ    Orvalline管理ツール\n"),
            std::string::npos)
      << query.out;
  EXPECT_NE(query.out.find("    DebugMode    REG_DWORD    0x1f\n"), std::string::npos)
      << query.out;

  // A missing value fails with status 1 and an ERROR line.
  Result one = RunProgram({"query", "HKLM\\SOFTWARE\\Tarsel-Brouck", "/v", "Nothing"});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find("ERROR: "), std::string::npos);

  Result subkeys = RunProgram({"query", "HKLM\\SOFTWARE"});
  EXPECT_NE(subkeys.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel-Brouck\n"),
            std::string::npos)
      << subkeys.out;

  // The lowercase "debugmode" deletes the value stored as "DebugMode".
  ASSERT_EQ(RunProgram({"delete", "HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "/v",
                        "debugmode", "/f"})
                .status,
            0);
  EXPECT_EQ(
      platform::RegistryGetDword("SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "DebugMode"),
      std::nullopt);
  // Deleting the parent key removes its whole tree, and a later query of it fails.
  ASSERT_EQ(RunProgram({"delete", "HKLM\\SOFTWARE\\Tarsel-Brouck", "/f"}).status, 0);
  EXPECT_FALSE(platform::RegistryKeyExists("SOFTWARE\\Tarsel-Brouck\\OrvallineLocal"));
  EXPECT_EQ(RunProgram({"query", "HKLM\\SOFTWARE\\Tarsel-Brouck"}).status, 1);
}

// Runs in-process. "NAME" collides with the existing "Name", so the second add needs /f.
TEST_F(OrvallineRegTest, OverwriteNeedsForce) {
  std::string out, err;
  const std::string key = "HKLM\\SOFTWARE\\Vendor";
  ASSERT_EQ(RunRegTool({"add", key, "/v", "Name", "/d", "first"}, &out, &err), 0) << err;
  EXPECT_EQ(RunRegTool({"add", key, "/v", "NAME", "/d", "second"}, &out, &err), 1);
  EXPECT_NE(err.find("/f"), std::string::npos);
  EXPECT_EQ(platform::RegistryGetText("SOFTWARE\\Vendor", "Name"), "first");
  ASSERT_EQ(RunRegTool({"add", key, "/v", "NAME", "/d", "second", "/f"}, &out, &err), 0);
  EXPECT_EQ(platform::RegistryGetText("SOFTWARE\\Vendor", "Name"), "second");
  // Without /v the key alone is created; without /t the type is REG_SZ.
  ASSERT_EQ(RunRegTool({"add", key + "\\Empty"}, &out, &err), 0);
  EXPECT_TRUE(platform::RegistryKeyExists("SOFTWARE\\Vendor\\Empty"));
  ASSERT_EQ(RunRegTool({"add", key, "/ve", "/d", "default", "/f"}, &out, &err), 0);
  EXPECT_EQ(platform::RegistryGetText("SOFTWARE\\Vendor", ""), "default");
}

// Every case must fail with status 1 and an *err that starts with "ERROR: ". None of them may
// write to the hive.
TEST_F(OrvallineRegTest, BadInputIsRefusedWithAMessage) {
  const std::string key = "HKLM\\SOFTWARE\\Vendor";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", key},
      {"add"},
      {"add", "HKCU\\SOFTWARE\\Vendor", "/v", "A", "/d", "x", "/f"},
      {"add", "SOFTWARE\\Vendor", "/v", "A", "/d", "x", "/f"},
      {"add", "HKLMX\\SOFTWARE", "/v", "A", "/d", "x", "/f"},
      {"add", "HKLM\\SOFTWARE\\\\Vendor", "/v", "A", "/d", "x", "/f"},
      {"add", "HKLM", "/v", "A", "/d", "x", "/f"},
      {"add", key, "/v", "A", "/t", "REG_BINARY", "/d", "00", "/f"},
      {"add", key, "/v", "A", "/t", "REG_DWORD", "/d", "12abc", "/f"},
      {"add", key, "/v", "A", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
      {"add", key, "/v", "A", "/t", "REG_DWORD", "/d", "-1", "/f"},
      {"add", key, "/v", "A", "/t", "REG_DWORD", "/d", "0x", "/f"},
      {"add", key, "/v", "A", "/t", "REG_DWORD", "/f"},  // no data is not a number
      {"add", key, "/v"},
      {"add", key, "/t", "REG_SZ", "/d", "x"},  // data without a value name
      {"add", key, "/v", "A", "/v", "B", "/f"},
      {"add", key, "/v", "A", "/d", "\xff\xfe", "/f"},  // not UTF-8
      {"add", key, "/x"},
      {"query", key, "/f"},
      {"delete", key},  // no /f
      {"delete", "HKLM", "/f"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string out, err;
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    EXPECT_EQ(RunRegTool(args, &out, &err), 1) << shown;
    // rfind with position 0 only matches at the very start, so this checks the prefix.
    EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << shown << "-> " << err;
  }
  // Proves that none of the refused adds created the key.
  EXPECT_FALSE(platform::RegistryKeyExists("SOFTWARE\\Vendor"));

  // The program itself exits non-zero and explains.
  Result result = RunProgram({"add", "HKCU\\X", "/v", "A", "/d", "x", "/f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("HKLM"), std::string::npos) << result.err;
}

// A mistyped root is an error that names the root and the hive looked for; neither
// reading nor writing creates it. A root that is a file is reported as such.
TEST_F(OrvallineRegTest, MissingOrBadRootIsNamedAndNeverCreated) {
  const std::string missing = root_.path() + "/no-such-computer";
  const std::string file = root_.path() + "/a-file";
  root_.WriteFile("a-file", "x");
  struct Case {
    std::string root;
    const char* what;
  } cases[] = {{missing, "does not exist"}, {file, "is not a folder"}};
  for (const Case& c : cases) {
    // The child processes inherit this variable, so each run sees the bad root.
    setenv("ORVALLINE_ROOT", c.root.c_str(), 1);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"query", "HKLM\\SOFTWARE"},
             {"add", "HKLM\\SOFTWARE\\Vendor", "/v", "A", "/d", "x", "/f"},
             {"delete", "HKLM\\SOFTWARE\\Vendor", "/f"}}) {
      SCOPED_TRACE(c.root + " " + args[0]);
      Result result = RunProgram(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("machine root " + c.root + " (ORVALLINE_ROOT) " + c.what),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find(c.root + "/registry/hklm.reg"), std::string::npos)
          << result.err;
    }
  }
  // None of the three verbs created the missing folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Points back to the fixture's root for the rest of the test.
  setenv("ORVALLINE_ROOT", root_.path().c_str(), 1);

  // A key that is not there names the hive it was looked for in.
  Result absent = RunProgram({"query", "HKLM\\SOFTWARE\\Nothing"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find(root_.path() + "/registry/hklm.reg"), std::string::npos)
      << absent.err;
}

}  // namespace
}  // namespace orv::tools
