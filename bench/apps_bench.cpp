// Applications and the agent: the start and end of an application whose application
// system runs already (so the agent asks the server nothing), through the client
// library against the real OrvallineLocal, beside the raw floor of the same two
// exchanges; and the agent's memory while it watches 500 application processes.
//
//   BM_RawSocketStartEndPair  two raw Unix-socket round trips with the byte counts of
//                             StartAp (92 out, 24 back) and EndAp (28 out, 24 back)
//   BM_LibraryStartApEndAp    ZUNQ_LocalStartAp + ZUNQ_LocalEndAp of this process
//                             (the agent starts a watch thread and stops it again)
//   BM_AgentWatching500       the agent's resident memory, threads and descriptors
//                             before, with 500 watched processes, and after they were
//                             ended with EndAp
//
// The timed benchmarks report the median and the 99th percentile of single
// iterations (p50_us, p99_us) as counters; the end prints the ratio of the medians.
// Everything runs in a machine root of its own, with the server and the agent as
// real processes on this computer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "utl/OrvallineUtl.h"

namespace {

namespace p = orv::platform;
using Clock = std::chrono::steady_clock;

constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kComputer[] = "BENCHPC";
constexpr char kApsys[] = "BENCHAPP";
constexpr char kAgentPipe[] = "\\\\.\\PIPE\\ZUNQ_LOCAL";
constexpr uint32_t kStartAp = 1002;
constexpr uint32_t kEndAp = 1003;
constexpr uint32_t kTerminate = 1001;

std::string g_root;
std::unique_ptr<p::Process> g_server;
std::unique_ptr<p::Process> g_agent;
std::unique_ptr<p::Process> g_holder;  // keeps BENCHAPP running
std::map<std::string, double> g_medians;

// Median and 99th percentile of per-iteration times, as counters in microseconds.
void ReportPercentiles(benchmark::State& state, const std::string& name,
                       std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  double p50 = seconds[seconds.size() / 2];
  double p99 = seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)];
  state.counters["p50_us"] = p50 * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  g_medians[name] = p50;
}

// One local request with `pid` in the head; the reply's result, or ~0 on failure.
uint32_t LocalRequest(uint32_t code, uint32_t pid, const std::string& name = {}) {
  orv::FrameBuffer buffer;
  orv::LocalRequestHead{code, pid, 1}.AppendTo(&buffer);
  if (!name.empty()) buffer.AppendField(name, 64);
  uint32_t error = 0;
  orv::ReplyHead reply;
  if (!orv::RoundTrip(kAgentPipe, &buffer, &error) || !reply.TakeFrom(&buffer)) {
    return ~0u;
  }
  return reply.result;
}

void BM_RawSocketStartEndPair(benchmark::State& state) {
  const std::vector<orv::bench::RawSocketFloor::Exchange> exchanges = {
      {16 + 12 + 64, 16 + 8}, {16 + 12, 16 + 8}};
  orv::bench::RawSocketFloor floor(g_root + "/raw.sock", exchanges);
  if (!floor.ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::vector<double> seconds;
  seconds.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    bool done = true;
    for (const auto& exchange : exchanges) done = done && floor.RoundTrip(exchange);
    if (!done) {
      state.SkipWithError("round trip failed");
      break;
    }
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ReportPercentiles(state, "raw", seconds);
}
BENCHMARK(BM_RawSocketStartEndPair)->UseRealTime();

void BM_LibraryStartApEndAp(benchmark::State& state) {
  std::vector<double> seconds;
  seconds.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    uint32_t started = ZUNQ_LocalStartAp(kApsys);
    uint32_t ended = ZUNQ_LocalEndAp();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (started != 0 || ended != 0) {
      state.SkipWithError("start or end failed");
      break;
    }
  }
  ReportPercentiles(state, "library", seconds);
}
BENCHMARK(BM_LibraryStartApEndAp)->UseRealTime();

double OpenDescriptors(uint32_t pid) {
  std::error_code error;
  auto entries =
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  return static_cast<double>(
      std::distance(entries, std::filesystem::directory_iterator()));
}

void BM_AgentWatching500(benchmark::State& state) {
  constexpr int kWatched = 500;
  const uint32_t agent = g_agent->pid();
  for (auto _ : state) {
    state.counters["rss_before_kib"] = orv::bench::ProcessStatusValue(agent, "VmRSS");
    state.counters["threads_before"] = orv::bench::ProcessStatusValue(agent, "Threads");
    std::vector<std::unique_ptr<p::Process>> apps;
    p::StartOptions options;
    options.arguments = {"600"};
    int registered = 0;
    for (int i = 0; i < kWatched; ++i) {
      apps.push_back(p::StartProgram("/bin/sleep", options));
      if (apps.back() && LocalRequest(kStartAp, apps.back()->pid(), kApsys) == 0) {
        ++registered;
      }
    }
    state.counters["registered"] = registered;
    state.counters["rss_500_kib"] = orv::bench::ProcessStatusValue(agent, "VmRSS");
    state.counters["threads_500"] = orv::bench::ProcessStatusValue(agent, "Threads");
    state.counters["fds_500"] = OpenDescriptors(agent);
    state.counters["kib_per_watch"] =
        (state.counters["rss_500_kib"] - state.counters["rss_before_kib"]) / kWatched;
    for (auto& app : apps) {
      if (app) LocalRequest(kEndAp, app->pid());
    }
    state.counters["rss_after_kib"] = orv::bench::ProcessStatusValue(agent, "VmRSS");
    state.counters["threads_after"] = orv::bench::ProcessStatusValue(agent, "Threads");
    for (auto& app : apps) {
      if (!app) continue;
      app->Terminate();
      app->Wait(10000);
    }
    if (registered != kWatched) state.SkipWithError("not every process was registered");
  }
}
BENCHMARK(BM_AgentWatching500)->Iterations(1)->Unit(benchmark::kMillisecond);

// Waits up to 10 s for `ready`.
template <typename Ready>
bool WaitFor(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool SetUpComputer() {
  char pattern[] = "/tmp/orv-apps-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  g_root = pattern;
  setenv("ORVALLINE_ROOT", g_root.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("ORVALLINE_PROMPT_SCRIPT");
  p::RegistrySetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                     "ComputerName", kComputer);
  p::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                      static_cast<uint16_t>(20000 + getpid() % 20000));
  p::RegistrySetText("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", "127.0.0.1");
  p::RegistrySetText(orv::kServerRegistryKey, "InstallDir", ORV_BUILD_DIR);
  p::RegistrySetText(orv::kServerRegistryKey, "DataDir", g_root + "/server");
  p::RegistrySetText(orv::kServerRegistryKey, "Version", "1.0.0.0");
  p::RegistrySetText(orv::kLocalRegistryKey, "InstallDir", ORV_BUILD_DIR);
  p::RegistrySetText(orv::kLocalRegistryKey, "DataDir", g_root + "/data");
  p::RegistrySetText(orv::kLocalRegistryKey, "Version", "1.0.0.0");
  p::RegistrySetText(orv::kLocalRegistryKey, "ApName", "OrvallineLocal");
  // The application system, installed at 1.0.0.0.
  std::filesystem::create_directories(g_root + "/data/Settings");
  std::ofstream(g_root + "/app") << "program";
  p::RegistrySetText("SOFTWARE\\BenchApp", "Version", "1.0.0.0");
  p::RegistrySetText("SOFTWARE\\BenchApp", "Program", g_root + "/app");
  std::ofstream(g_root + "/data/Settings/Settings.ini")
      << "SERVERNAME=" << kComputer << "\n";
  orv::ApsysInfoRecord record;
  record.name = kApsys;
  record.version_key = record.program_key = "SOFTWARE\\BenchApp";
  record.version_value = "Version";
  record.program_value = "Program";
  std::ofstream(g_root + "/data/Settings/AppsysInfo.ini")
      << orv::FormatApsysInfoIni({record});

  g_server = p::StartProgram(kServerProgram);
  g_agent = p::StartProgram(kAgentProgram, {{}, {"/S"}, {}});
  if (!g_server || !g_agent) return false;
  std::string server_pipe = std::string("\\\\.\\PIPE\\ZUNQ_SERVER_") + kComputer;
  if (!WaitFor([&] {
        orv::PipeChannel channel;
        return orv::OpenPipe(server_pipe, &channel);
      }) ||
      !WaitFor([] { return ZUNQ_LocalIsRunning() != 0; })) {
    return false;
  }
  // The first process of BENCHAPP: the agent connects and asks the server once.
  p::StartOptions options;
  options.arguments = {"600"};
  g_holder = p::StartProgram("/bin/sleep", options);
  return g_holder && LocalRequest(kStartAp, g_holder->pid(), kApsys) == 0;
}

void TearDownComputer() {
  if (g_agent) {
    LocalRequest(kTerminate, 0);
    if (g_agent->Wait(10000) != p::WaitResult::kEnded) g_agent->Terminate();
  }
  for (auto* process : {&g_holder, &g_server}) {
    if (*process) {
      (*process)->Terminate();
      (*process)->Wait(10000);
    }
  }
  if (!g_root.empty()) std::filesystem::remove_all(g_root);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUpComputer()) {
    std::fprintf(stderr, "the server and the agent did not start\n");
    TearDownComputer();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double raw = g_medians["raw"];
  double library = g_medians["library"];
  if (raw > 0 && library > 0) {
    std::printf("StartAp + EndAp / raw floor (medians): %.2f\n", library / raw);
  }
  TearDownComputer();
  return 0;
}
