// A rollout: 20 workstations ask the real server program for the same update at the
// same moment and each downloads the whole chain (one module of 64 MiB by default),
// with MaxDownloads 1 (one download at a time, the others retrying 100 ms after each
// 7007 as the agent does) and 20 (all at once, each on the transfer pipe its reply
// names); on the local pipe and over TCP loopback. Reports the time until the last
// workstation has its chain and the ratio of the two settings, and the server's
// resident memory and threads at the peak of the run.
//
// Run: <build>/bench/rollout_bench. ORV_ROLLOUT_BENCH_MODULE_MIB sets the module size,
// ORV_ROLLOUT_BENCH_CLIENTS the number of workstations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace {

constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_ROLLBENCH";
constexpr char kServerRemotePipe[] = "\\\\ROLLALIAS\\PIPE\\ZUNQ_SERVER_ROLLBENCH";
constexpr char kLocalPrefix[] = "\\\\.\\PIPE\\";
constexpr char kRemotePrefix[] = "\\\\ROLLALIAS\\PIPE\\";
constexpr char kBindAddress[] = "127.0.0.6";
constexpr char kPlaceholder[] = "--------_------";
constexpr uint32_t kOtherClientUpdating = 7007;
constexpr uint32_t kNoReply = 0xFFFFFFFF;
constexpr size_t kPiece = 32768;

std::string g_root;
uint64_t g_module_bytes = 0;
int g_clients = 20;
std::unique_ptr<orv::platform::Process> g_server;

// BeginUpdateDownload of `client`: the result and the transfer pipe's name.
uint32_t Begin(const char* request_pipe, const std::string& client, std::string* pipe) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = 2116;
  head.client_name = client;
  head.server_stamp = kPlaceholder;
  head.AppendTo(&buffer);
  buffer.AppendField("ROLL", 64);
  buffer.AppendU32(0);
  buffer.AppendU32(0);
  uint32_t error = 0;
  orv::ReplyHead reply;
  uint8_t name[33] = {};
  if (!orv::RoundTrip(request_pipe, &buffer, &error) || !reply.TakeFrom(&buffer) ||
      !buffer.Take(name, 32)) {
    return kNoReply;
  }
  *pipe = reinterpret_cast<const char*>(name);
  return reply.result;
}

// Opens that found no room at the server's network listener: all workstations of
// the benchmark speak from one address, and the listener keeps at most 16 opens of
// one address waiting, closing the oldest. Each is tried again after 100 ms.
std::atomic<int> g_reopened{0};

// One workstation: asks until it gets its turn, then reads the chain as the agent
// does. The content bytes received, 0 on failure.
uint64_t Workstation(const char* request_pipe, const char* prefix, int index) {
  const std::string client = "WS" + std::to_string(index);
  std::string pipe;
  uint32_t result = 0;
  int attempts = 0;
  for (;;) {
    result = Begin(request_pipe, client, &pipe);
    if (result != kOtherClientUpdating && result != kNoReply) break;
    if (result == kNoReply) {
      if (++attempts > 100) return 0;
      ++g_reopened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (result != 0) return 0;
  orv::PipeChannel channel;
  for (attempts = 0; !orv::OpenPipe(prefix + pipe, &channel); ++attempts) {
    if (attempts > 100) return 0;
    ++g_reopened;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  channel.SetTimeouts(60000, 60000);
  uint8_t head[orv::kFrameHeaderSize + 280];
  uint32_t got = 0;
  if (!channel.Read(head, sizeof head, &got) || got != sizeof head) return 0;
  uint64_t size = orv::GetU32(head + 4) - 280u;
  std::vector<uint8_t> piece(kPiece);
  uint64_t received = 0;
  while (size > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, kPiece));
    if (!channel.Read(piece.data(), want, &got) || got != want) return 0;
    size -= want;
    received += want;
  }
  return received;
}

void RunRollout(benchmark::State& state, const char* request_pipe, const char* prefix) {
  const uint32_t max_downloads = static_cast<uint32_t>(state.range(0));
  orv::platform::RegistrySetDword(orv::kServerRegistryKey, "MaxDownloads", max_downloads);
  double peak_rss = 0;
  double peak_threads = 0;
  g_reopened = 0;
  for (auto _ : state) {
    std::vector<uint64_t> received(static_cast<size_t>(g_clients), 0);
    std::vector<std::thread> clients;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        peak_rss =
            std::max(peak_rss, orv::bench::ProcessStatusValue(g_server->pid(), "VmRSS"));
        peak_threads = std::max(
            peak_threads, orv::bench::ProcessStatusValue(g_server->pid(), "Threads"));
        usleep(5000);
      }
    });
    for (int i = 0; i < g_clients; ++i) {
      clients.emplace_back([&, i] {
        received[static_cast<size_t>(i)] = Workstation(request_pipe, prefix, i);
      });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    sampler.join();
    if (std::any_of(received.begin(), received.end(),
                    [](uint64_t bytes) { return bytes != g_module_bytes; })) {
      state.SkipWithError("a workstation's download fell short");
      break;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * g_module_bytes * g_clients));
  state.counters["server_peak_rss_KiB"] = peak_rss;
  state.counters["server_peak_threads"] = peak_threads;
  state.counters["reopened"] = g_reopened.load();
}

void BM_Rollout_LocalPipe(benchmark::State& state) {
  RunRollout(state, kServerPipe, kLocalPrefix);
}
void BM_Rollout_Tcp(benchmark::State& state) {
  RunRollout(state, kServerRemotePipe, kRemotePrefix);
}

BENCHMARK(BM_Rollout_LocalPipe)
    ->ArgName("MaxDownloads")
    ->Arg(1)
    ->Arg(20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rollout_Tcp)
    ->ArgName("MaxDownloads")
    ->Arg(1)
    ->Arg(20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The module straight into the update folder and UpdateInfo.ini beside it.
bool PrepareModule() {
  size_t mib = 64;
  if (const char* text = std::getenv("ORV_ROLLOUT_BENCH_MODULE_MIB")) {
    mib = std::max<size_t>(1, std::strtoul(text, nullptr, 10));
  }
  if (const char* text = std::getenv("ORV_ROLLOUT_BENCH_CLIENTS")) {
    g_clients = std::clamp(std::atoi(text), 1, 64);
  }
  const std::string folder = g_root + "/data/Update/ROLL/";
  std::filesystem::create_directories(folder);
  const std::string ini = g_root + "/data/Update/UpdateInfo.ini";
  namespace p = orv::platform;
  std::vector<char> block(1 << 20);
  std::ofstream file(folder + "module.bin", std::ios::binary);
  for (size_t m = 0; m < mib; ++m) {
    for (size_t b = 0; b < block.size(); b += 64) block[b] = static_cast<char>(m + b);
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  file.close();
  g_module_bytes = mib << 20;
  return file.good() && p::WriteProfileText(ini, "APSYS", "COUNT", "1") &&
         p::WriteProfileText(ini, "APSYS1", "NAME", "ROLL") &&
         p::WriteProfileText(ini, "APSYS1", "DIR", "ROLL") &&
         p::WriteProfileText(ini, "APSYS1", "UPDATECOUNT", "1") &&
         p::WriteProfileText(ini, "APSYS1_UPDATE1", "FILE", "module.bin") &&
         p::WriteProfileText(ini, "APSYS1_UPDATE1", "TGTVERMS", "0") &&
         p::WriteProfileText(ini, "APSYS1_UPDATE1", "TGTVERLS", "0") &&
         p::WriteProfileText(ini, "APSYS1_UPDATE1", "AFTVERMS", "1") &&
         p::WriteProfileText(ini, "APSYS1_UPDATE1", "AFTVERLS", "0");
}

bool StartServer() {
  // Below the ephemeral ports, where no outgoing connection can hold it.
  const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + 104729) % 12000);
  g_root = orv::bench::PrepareServerMachine("orv-rollout-bench", ORV_BUILD_DIR,
                                            "ROLLBENCH", port, kBindAddress, "ROLLALIAS");
  if (g_root.empty() || !PrepareModule()) return false;
  g_server = orv::platform::StartProgram(kServerProgram);
  for (int i = 0; i < 500 && g_server; ++i) {
    orv::FrameBuffer buffer(orv::kFrameCapacity);
    orv::RequestHead head;
    head.code = 2101;
    head.client_name = "BENCHCLIENT";
    head.AppendTo(&buffer);
    uint32_t error = 0;
    if (orv::RoundTrip(kServerPipe, &buffer, &error)) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartServer()) {
    std::fprintf(stderr, "the server did not start\n");
    orv::bench::StopServerMachine(g_server, g_root);
    return 1;
  }
  orv::bench::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  orv::bench::StopServerMachine(g_server, g_root);
  // What running the downloads at once gains over one at a time.
  for (const char* transport : {"LocalPipe", "Tcp"}) {
    double one = 0, all = 0;
    for (const auto& [name, time] : reporter.times) {
      const std::string stem = std::string("BM_Rollout_") + transport + "/MaxDownloads:";
      if (name.rfind(stem + "1/", 0) == 0) one = time;
      if (name.rfind(stem + "20/", 0) == 0) all = time;
    }
    if (one > 0 && all > 0) {
      std::printf("rollout time, MaxDownloads 20 / MaxDownloads 1, %s: %.3f\n", transport,
                  all / one);
    }
  }
  return 0;
}
