#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// The test binary doubles as the child program: ORV_PROCESS_HELPER selects what it
// does before the tests would run.
//   exit:N      reports exit code N and ends with it
//   record:FILE writes its arguments, working folder and open descriptors to FILE
//   wait        waits until it is killed
struct HelperRunner {
  HelperRunner() {
    const char* mode = getenv("ORV_PROCESS_HELPER");
    if (mode == nullptr) return;
    std::string text = mode;
    if (text.rfind("exit:", 0) == 0) {
      _exit(
          ReportExitCode(static_cast<uint32_t>(strtoul(text.c_str() + 5, nullptr, 10))));
    }
    if (text.rfind("record:", 0) == 0) {
      // Descriptors first, before this helper opens any of its own.
      std::vector<std::string> fds;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        fds.push_back(entry.path().filename().string());
      }
      std::ofstream out(text.substr(7));
      out << "cwd=" << fs::current_path().string() << "\n";
      std::ifstream cmdline("/proc/self/cmdline");
      std::string arg;
      bool first = true;
      while (std::getline(cmdline, arg, '\0')) {
        if (!first) out << "arg=" << arg << "\n";
        first = false;
      }
      for (const std::string& fd : fds) out << "fd=" << fd << "\n";
      out.close();
      _exit(0);
    }
    if (text == "wait") {
      for (;;) pause();
    }
    _exit(99);
  }
} helper_runner;

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv_process_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv("ORV_PROCESS_HELPER");
    fs::remove_all(dir_);
  }

  std::unique_ptr<Process> StartHelper(const std::string& mode,
                                       const StartOptions& options = {}) {
    setenv("ORV_PROCESS_HELPER", mode.c_str(), 1);
    auto process = StartProgram(SelfPath(), options);
    unsetenv("ORV_PROCESS_HELPER");
    return process;
  }

  std::vector<std::string> RecordedLines(const std::string& prefix) {
    std::ifstream in(dir_ + "/record");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  std::string dir_;
};

TEST_F(ProcessTest, ExitCodeKeepsAllThirtyTwoBits) {
  struct Case {
    uint32_t code;
  } cases[] = {{0}, {3}, {2003}, {7002}, {0xFFFFFFFEu}};
  for (const Case& c : cases) {
    auto process = StartHelper("exit:" + std::to_string(c.code));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
    uint32_t code = 1;
    ASSERT_TRUE(process->ExitCode(&code));
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(ProcessTest, ExitStatusIsTheCodeWhenNothingWasReported) {
  // A shell script reports nothing on the descriptor; its exit status counts.
  std::string script = dir_ + "/ends.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 42\n";
  chmod(script.c_str(), 0755);
  auto process = StartProgram(script);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
  uint32_t code = 0;
  ASSERT_TRUE(process->ExitCode(&code));
  EXPECT_EQ(code, 42u);
}

TEST_F(ProcessTest, ArgumentsFolderAndDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  fs::create_directory(dir_ + "/work");
  StartOptions options;
  options.working_folder = dir_ + "/work";
  options.arguments = {"first arg", ""};
  options.parameters = R"("/A" "C:\path with\blank" plain)";
  auto process = StartHelper("record:" + dir_ + "/record", options);
  close(leaked);
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
  uint32_t code = 1;
  ASSERT_TRUE(process->ExitCode(&code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(RecordedLines("cwd="), std::vector<std::string>{dir_ + "/work"});
  EXPECT_EQ(RecordedLines("arg="),
            (std::vector<std::string>{"first arg", "", "/A", R"(C:\path with\blank)",
                                      "plain"}));
  // 0-2, the exit-code descriptor 3 and the one the listing itself opened.
  std::vector<std::string> fds = RecordedLines("fd=");
  EXPECT_EQ(fds.size(), 5u);
  for (const std::string& fd : fds) EXPECT_LE(std::stoi(fd), 4);
}

// A started program shares the starter's standard streams unless it is resident:
// then they are /dev/null, so it cannot hold open a pipe the starter's caller reads.
TEST_F(ProcessTest, StandardStreamsAreTheStartersOrNull) {
  const std::string ours[] = {fs::read_symlink("/proc/self/fd/0").string(),
                              fs::read_symlink("/proc/self/fd/1").string(),
                              fs::read_symlink("/proc/self/fd/2").string()};
  for (bool null_streams : {false, true}) {
    SCOPED_TRACE(null_streams ? "null streams" : "inherited");
    const std::string out = dir_ + "/streams";
    StartOptions options;
    // The links are read before the output is redirected (expansions come first).
    options.arguments = {
        "-c",
        "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" "
        "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" >'" +
            out + "'"};
    options.null_streams = null_streams;
    auto process = StartProgram("/bin/sh", options);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
    std::ifstream in(out);
    for (const std::string& expected : ours) {
      std::string line;
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line, null_streams ? "/dev/null" : expected);
    }
  }
}

TEST_F(ProcessTest, OpenFileLimitRaisedToTheHardLimitButNotForStartedPrograms) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GE(original.rlim_max, 64u);
  // Soft and hard differ whatever this machine's settings are.
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_TRUE(RaiseOpenFileLimit());
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);
  EXPECT_EQ(raised.rlim_max, original.rlim_max);
  EXPECT_TRUE(RaiseOpenFileLimit());  // nothing left to raise is no failure

  // A started program gets the soft limit from before the raise.
  const std::string out = dir_ + "/limit";
  auto process = StartProgram("/bin/sh", {{}, {"-c", "ulimit -Sn > '" + out + "'"}, {}});
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
  std::ifstream in(out);
  std::string child_limit;
  in >> child_limit;
  EXPECT_EQ(child_limit, std::to_string(lowered.rlim_cur));
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST_F(ProcessTest, StartFailures) {
  fs::create_directory(dir_ + "/folder");
  struct Case {
    std::string program;
    std::string folder;
    uint32_t error;
  } cases[] = {
      {dir_ + "/missing", "", kErrorFileNotFound},
      {dir_ + "/folder", "", kErrorAccessDenied},
      {SelfPath(), dir_ + "/no-such-folder", kErrorDirectory},
      {"", "", kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.folder);
    StartOptions options;
    options.working_folder = c.folder;
    SetLastSystemError(0);
    EXPECT_EQ(StartProgram(c.program, options), nullptr);
    EXPECT_EQ(LastSystemError(), c.error);
  }
}

TEST_F(ProcessTest, NonExecutableFileGoesToXdgOpen) {
  std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  std::string fake = bin + "/xdg-open";
  std::ofstream(fake) << "#!/bin/sh\necho \"$1\" > " << dir_ << "/opened\n";
  chmod(fake.c_str(), 0755);
  std::string document = dir_ + "/Reference.pdf";
  std::ofstream(document) << "x";
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto process = StartProgram(document);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
  std::string opened;
  std::getline(std::ifstream(dir_ + "/opened"), opened);
  EXPECT_EQ(opened, document);
}

TEST_F(ProcessTest, WaitTimesOutEndsOnEventAndOnTermination) {
  auto process = StartHelper("wait");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Wait(20), WaitResult::kTimeout);
  uint32_t code = 0;
  ASSERT_TRUE(process->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);

  auto event = EndEvent::Create();
  ASSERT_NE(event, nullptr);
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(process->Wait(kWaitForever, event.get()), WaitResult::kEvent);
  setter.join();
  EXPECT_TRUE(event->IsSet());

  // A second handle opened by id sees the end too, but cannot know the code.
  auto watcher = Process::Open(process->pid());
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(process->Terminate());
  EXPECT_EQ(watcher->Wait(kWaitForever), WaitResult::kEnded);
  EXPECT_EQ(process->Wait(kWaitForever), WaitResult::kEnded);
  ASSERT_TRUE(process->ExitCode(&code));
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_FALSE(watcher->ExitCode(&code));
  EXPECT_EQ(LastSystemError(), kErrorNotSupported);
  EXPECT_TRUE(process->Terminate());  // already ended: nothing to do
}

TEST_F(ProcessTest, OpenRefusesIdsWithoutProcess) {
  for (uint32_t pid : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
    SetLastSystemError(0);
    EXPECT_EQ(Process::Open(pid), nullptr) << pid;
    EXPECT_EQ(LastSystemError(), kErrorInvalidParameter);
  }
}

TEST_F(ProcessTest, ProgramPathAndSearchResolveLinks) {
  auto process = StartHelper("wait");
  ASSERT_NE(process, nullptr);
  std::string self = SelfPath();
  EXPECT_EQ(ProgramPathOfProcess(process->pid()), self);
  EXPECT_EQ(ProgramPathOfProcess(CurrentProcessId()), self);
  EXPECT_EQ(ProgramPathOfProcess(0x7FFFFFF0u), "");

  EXPECT_EQ(FindProcessByProgram(dir_ + "/missing"), 0u);

  // A copy of the program is another program: found only while it runs, also through
  // a link to it. (The test program itself may be run by other tests at the same
  // time, so only the private copy gives a definite answer.)
  std::string copy = dir_ + "/copy";
  fs::copy_file(self, copy);
  chmod(copy.c_str(), 0755);
  std::string link = dir_ + "/link";
  fs::create_symlink(copy, link);
  EXPECT_EQ(FindProcessByProgram(copy), 0u);
  setenv("ORV_PROCESS_HELPER", "wait", 1);
  auto copied = StartProgram(copy);
  unsetenv("ORV_PROCESS_HELPER");
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(FindProcessByProgram(copy), copied->pid());
  EXPECT_EQ(FindProcessByProgram(link), copied->pid());
  EXPECT_EQ(ProgramPathOfProcess(copied->pid()), fs::canonical(copy).string());
  copied->Terminate();
  copied->Wait(kWaitForever);
  EXPECT_EQ(FindProcessByProgram(copy), 0u);
  process->Terminate();

  // A process of another machine root runs on another computer.
  setenv("ORV_PROCESS_HELPER", "wait", 1);
  setenv("ORVALLINE_ROOT", (dir_ + "/other").c_str(), 1);
  auto elsewhere = StartProgram(copy);
  unsetenv("ORV_PROCESS_HELPER");
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(FindProcessByProgram(copy), elsewhere->pid());
  unsetenv("ORVALLINE_ROOT");
  EXPECT_EQ(FindProcessByProgram(copy), 0u);
  elsewhere->Terminate();
  elsewhere->Wait(kWaitForever);
}

TEST_F(ProcessTest, DestroyedHandleLeavesNoZombieBehind) {
  pid_t pid;
  {
    auto process = StartHelper("exit:0");
    ASSERT_NE(process, nullptr);
    pid = static_cast<pid_t>(process->pid());
  }
  // The child ends after its handle is gone; the next start reaps it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    auto other = StartHelper("exit:0");
    ASSERT_NE(other, nullptr);
    other->Wait(kWaitForever);
    reaped = kill(pid, 0) != 0;
  }
  EXPECT_TRUE(reaped);
}

TEST(SplitParameterText, SplitsAsWindowsDoes) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"("" x)", {"", "x"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b" c)", {R"(a"b)", "c"}},
      {R"("C:\Program Files\x\" y)", {R"(C:\Program Files\x" y)"}},
      {"\"unterminated blank", {"unterminated blank"}},
      // The trail byte 0x5C of a double-byte character is no backslash.
      {"\"\x95\x5C\" z", {"\x95\x5C", "z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitParameterText(c.text), c.args) << c.text;
  }
}

TEST(ReportExitCode, WritesFullCodeAndReturnsLowByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setenv("ORVALLINE_EXIT_FD", std::to_string(fds[1]).c_str(), 1);
  EXPECT_EQ(ReportExitCode(0x12345678u), 0x78);
  unsetenv("ORVALLINE_EXIT_FD");
  unsigned char bytes[4] = {};
  ASSERT_EQ(read(fds[0], bytes, 4), 4);
  EXPECT_EQ(bytes[0], 0x78);
  EXPECT_EQ(bytes[3], 0x12);
  close(fds[0]);
  close(fds[1]);
  // Without the variable, or with a closed descriptor, only the status remains.
  EXPECT_EQ(ReportExitCode(2003), 2003 & 0xFF);
  setenv("ORVALLINE_EXIT_FD", "987", 1);
  EXPECT_EQ(ReportExitCode(7002), 7002 & 0xFF);
  unsetenv("ORVALLINE_EXIT_FD");
}

TEST(ReportExitCode, StarterGoneDoesNotKillTheProgram) {
  // The reading end is closed, as when the starter has already ended: the write
  // fails, but the program still ends with its own status, not SIGPIPE.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    setenv("ORVALLINE_EXIT_FD", std::to_string(fds[1]).c_str(), 1);
    _exit(ReportExitCode(2003));
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2003 & 0xFF);
}

}  // namespace
}  // namespace orv::platform
