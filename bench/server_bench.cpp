// Requests per second of CheckConnection against the real server program, with 1 and
// 16 concurrent requesters, on the local pipe and over TCP loopback, beside a raw
// accept-read-write loop on the same transport (goal: at least 0.8 of the raw rate);
// and the memory the server needs for 2,000 workstations of 20 application systems.
//
// Run: <build>/bench/server_bench. Both the server and the raw loop run in processes
// of their own, so that both pay the same scheduling between processes. The server runs
// in a temporary machine root; the TCP runs reach it under an alias that LMHOSTS maps to
// its bind address.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/pipe.h"
#include "platform/pipe_network.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "server/client_registry.h"

namespace {

constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_BENCHHOST";
constexpr char kServerRemotePipe[] = "\\\\SERVERALIAS\\PIPE\\ZUNQ_SERVER_BENCHHOST";
constexpr char kRawPipe[] = "\\\\.\\PIPE\\ZUNQ_RAWBENCH";
constexpr char kRawRemotePipe[] = "\\\\SERVERALIAS\\PIPE\\ZUNQ_RAWBENCH";
constexpr char kPlaceholder[] = "--------_------";

std::string g_root;
std::unique_ptr<orv::platform::Process> g_server;

// The raw loop: accept, read one frame, write a fixed 8-byte reply frame, close. Like
// the server it runs in a process of its own (this program started again with
// --raw-server); its TCP variant gets connections through the same network listener
// the server uses, on the next port.
std::unique_ptr<orv::platform::Process> g_raw;

void RawLoop(orv::platform::PipeListener* listener) {
  uint8_t reply[orv::kFrameHeaderSize + 8] = {};
  orv::FrameHeader header;
  header.payload_length = 8;
  header.check = orv::kFrameCheck;
  header.Encode(reply);
  for (;;) {
    auto stream = listener->Accept();
    if (!stream) return;
    uint8_t request[orv::kFrameHeaderSize + orv::RequestHead::kSize];
    size_t done = 0;
    if (stream->Read(request, orv::kFrameHeaderSize, &done) &&
        stream->Read(request + orv::kFrameHeaderSize, orv::RequestHead::kSize, &done)) {
      stream->Write(reply, orv::kFrameHeaderSize, &done);
      stream->Write(reply + orv::kFrameHeaderSize, 8, &done);
    }
  }
}

int RunRawServer() {
  auto listener = orv::platform::PipeListener::Create(kRawPipe);
  auto network = orv::platform::PipeNetworkListener::Start(
      {static_cast<uint16_t>(orv::platform::ReadPipeNetworkSettings().port + 1),
       "127.0.0.3"});
  if (!listener || !network) return 1;
  RawLoop(listener.get());
  return 0;
}

bool CheckConnection(const char* pipe);

void StartRaw(const benchmark::State&) {
  namespace p = orv::platform;
  p::StartOptions options;
  options.arguments = {"--raw-server"};
  g_raw = p::StartProgram(p::ProgramPathOfProcess(p::CurrentProcessId()), options);
  for (int i = 0; i < 500 && g_raw && !CheckConnection(kRawPipe); ++i) usleep(10000);
}

void StopRaw(const benchmark::State&) {
  if (g_raw) {
    g_raw->Terminate();
    g_raw->Wait(10000);
  }
  g_raw.reset();
}

bool CheckConnection(const char* pipe) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = 2011;
  head.client_name = "BENCHCLIENT";
  head.server_stamp = kPlaceholder;
  head.AppendTo(&buffer);
  uint32_t error = 0;
  orv::ReplyHead reply;
  return orv::RoundTrip(pipe, &buffer, &error) && reply.TakeFrom(&buffer) &&
         reply.result == 0;
}

void RunRequests(benchmark::State& state, const char* pipe) {
  for (auto _ : state) {
    if (!CheckConnection(pipe)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Server_LocalPipe(benchmark::State& state) { RunRequests(state, kServerPipe); }
void BM_Raw_LocalPipe(benchmark::State& state) { RunRequests(state, kRawPipe); }
void BM_Server_Tcp(benchmark::State& state) { RunRequests(state, kServerRemotePipe); }
// The raw TCP loop listens on the next port; the opener reads the port from the
// registry, so the TCP raw run switches the registry value around itself.
void BM_Raw_Tcp(benchmark::State& state) { RunRequests(state, kRawRemotePipe); }
void PointOpenersAtRaw(const benchmark::State& state) {
  StartRaw(state);
  const uint16_t port = orv::platform::ReadPipeNetworkSettings().port;
  orv::platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                                  port + 1);
}
void PointOpenersAtServer(const benchmark::State& state) {
  const uint16_t port = orv::platform::ReadPipeNetworkSettings().port;
  orv::platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                                  port - 1);
  StopRaw(state);
}

BENCHMARK(BM_Server_LocalPipe)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Raw_LocalPipe)
    ->Setup(StartRaw)
    ->Teardown(StopRaw)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_Server_Tcp)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Raw_Tcp)
    ->Setup(PointOpenersAtRaw)
    ->Teardown(PointOpenersAtServer)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// Memory of the registry itself: 2,000 workstations of 20 systems each, measured as
// the heap the registry holds.
void BM_RegistryMemory(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto registry = std::make_unique<orv::ClientRegistry>();
    for (int client = 0; client < 2000; ++client) {
      auto& entry = registry->AddOrGet("WORKSTATION-" + std::to_string(client));
      entry.apsys.reserve(20);  // as NotifyApsysVer does for the records it receives
      for (int system = 0; system < 20; ++system) {
        entry.AddApsys({"ENGINEERING-SYSTEM-" + std::to_string(system), 0x00030004u,
                        0x00000001u, 3, 4});
      }
    }
    state.counters["registry_bytes"] = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

size_t ResidentKiB(uint32_t pid) {
  return static_cast<size_t>(orv::bench::ProcessStatusValue(pid, "VmRSS"));
}

// The same population sent to the real server as requests; reports its resident
// memory growth.
void BM_ServerMemory(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = ResidentKiB(g_server->pid());
    for (int client = 0; client < 2000; ++client) {
      const std::string name = "WS-" + std::to_string(client);
      orv::FrameBuffer buffer(orv::kFrameCapacity);
      orv::RequestHead head;
      head.code = 2002;
      head.client_name = name;
      head.AppendTo(&buffer);
      uint32_t error = 0;
      orv::RoundTrip(kServerPipe, &buffer, &error);
      buffer.Rewind();
      head.code = 2010;
      head.AppendTo(&buffer);
      buffer.AppendU32(20);
      for (int system = 0; system < 20; ++system) {
        buffer.AppendField("ENGINEERING-SYSTEM-" + std::to_string(system), 64);
        buffer.AppendU32(0x00030004u);
        buffer.AppendU32(0x00000001u);
        buffer.AppendZeros(4);
      }
      if (!orv::RoundTrip(kServerPipe, &buffer, &error)) {
        state.SkipWithError("notify failed");
        return;
      }
    }
    state.counters["server_rss_growth_KiB"] =
        static_cast<double>(ResidentKiB(g_server->pid()) - before);
    state.counters["server_rss_KiB"] = static_cast<double>(ResidentKiB(g_server->pid()));
  }
}
BENCHMARK(BM_ServerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ConnectClientUnique with 20,000 workstations of one computer name registered
// ("WS", "WS 2", ... "WS 20000"), so that every request needs a suffix: the choice
// of the name in the registry itself, with its registration and removal.
void BM_UniqueNameAt20000(benchmark::State& state) {
  orv::ClientRegistry registry;
  registry.AddOrGet("WS");
  for (int n = 2; n <= 20000; ++n) registry.AddOrGet("WS " + std::to_string(n));
  for (auto _ : state) {
    const std::string name = registry.ChooseUniqueName("WS");
    registry.AddOrGet(name);
    registry.Remove(name);
  }
}
BENCHMARK(BM_UniqueNameAt20000)->Unit(benchmark::kMicrosecond);

bool SendRequest(uint32_t code, const std::string& client_name, std::string* reply_name) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = code;
  head.client_name = client_name;
  head.server_stamp = kPlaceholder;
  head.AppendTo(&buffer);
  uint32_t error = 0;
  orv::ReplyHead reply;
  if (!orv::RoundTrip(kServerPipe, &buffer, &error) || !reply.TakeFrom(&buffer) ||
      reply.result != 0) {
    return false;
  }
  if (reply_name != nullptr) {
    uint8_t fields[24 + 32];
    if (!buffer.Take(fields, sizeof fields)) return false;
    *reply_name = std::string(reinterpret_cast<const char*>(fields + 24));
  }
  return true;
}

// The same through the real server: one ConnectClientUnique (and the
// DisconnectClient that keeps the population at 20,000) per iteration.
void BM_Server_ConnectUniqueAt20000(benchmark::State& state) {
  std::string name;
  // The population is registered once; every run leaves it as it found it.
  static int registered = 0;
  for (; registered < 20000; ++registered) {
    if (!SendRequest(2124, "UNIQUEWS", &name)) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!SendRequest(2124, "UNIQUEWS", &name) || !SendRequest(2003, name, nullptr)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["connect_and_disconnect_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Server_ConnectUniqueAt20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

bool StartServer() {
  namespace p = orv::platform;
  const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
  g_root = orv::bench::PrepareServerMachine(
      "orv-server-bench", ORV_BUILD_DIR, "BENCHHOST", port, "127.0.0.3", "SERVERALIAS");
  if (g_root.empty()) return false;
  g_server = p::StartProgram(kServerProgram);
  for (int i = 0; i < 500 && g_server; ++i) {
    if (CheckConnection(kServerPipe)) return true;
    usleep(10000);
  }
  return false;
}

void StopServer() { orv::bench::StopServerMachine(g_server, g_root); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--raw-server") == 0) return RunRawServer();
  benchmark::Initialize(&argc, argv);
  if (!StartServer()) {
    std::fprintf(stderr, "the server did not start\n");
    StopServer();
    return 1;
  }
  orv::bench::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  StopServer();
  // The server's request rate against the raw loop's on the same transport and with
  // the same number of threads.
  for (const auto& [name, counters] : reporter.counters) {
    if (name.rfind("BM_Server_", 0) != 0 || !counters.count("requests_per_s")) continue;
    const std::string raw_name = "BM_Raw_" + name.substr(std::strlen("BM_Server_"));
    auto raw = reporter.counters.find(raw_name);
    if (raw == reporter.counters.end() || !raw->second.count("requests_per_s")) continue;
    const double raw_rate = raw->second.at("requests_per_s");
    if (raw_rate > 0)
      orv::bench::ReportGoal(name + " / raw request rate",
                             counters.at("requests_per_s") / raw_rate, false, 0.8);
  }
  return 0;
}
