// The server at 10,000 workstations of 20 application systems each: its resident
// memory (goal: at most 32 MiB), and the rate of the list requests that read them.
//
//   BM_ServerMemory         registers the population (ConnectClient + NotifyApsysVer
//                           per workstation) and reports the server's VmRSS / VmHWM
//   BM_ClientListPage       one GetClientListPage of 2,047 names (raw request)
//   BM_ClientListSingle     one GetClientList (raw; cut at 2,047 names)
//   BM_WholeClientList      ZUNQ_ServerGetClientList: every page, 10,000 names
//   BM_ClientApsysList      one GetClientApsysList of 20 systems (raw request)
//   BM_MonitorRefresh       what one monitor refresh asks: the whole client list and
//                           every workstation's systems (10,001 requests)
//
// Run: <build>/bench/client_list_bench. The server runs in a temporary machine root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "platform/process.h"
#include "utl/OrvallineUtl.h"

namespace {

constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_LISTHOST";
// Sent as the head's server stamp of every request that Request builds.
constexpr char kPlaceholder[] = "--------_------";
constexpr int kWorkstations = 10000;
constexpr int kSystemsPerWorkstation = 20;
// 32 * 1024 = 32,768 KiB; main divides both this and the measured RSS by 1024, so the goal is
// printed as 32 MiB.
constexpr double kRssGoalKiB = 32 * 1024;

// Set by StartServer; main hands both to StopServerMachine on the failure path and after the
// benchmarks.
std::string g_root;
std::unique_ptr<orv::platform::Process> g_server;

// Zero-padded to five digits, so 42 gives "WS-00042" and the last workstation is "WS-09999"; the
// 16-byte array holds "WS-", five digits and the terminator.
std::string WorkstationName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "WS-%05d", i);
  return name;
}

// One request with `code`, the head's client name `client` and the fields appended
// by `fields`; true when a reply with result 0 came. The buffer holds the reply.
template <typename Fields>
bool Request(orv::FrameBuffer& buffer, uint32_t code, const std::string& client,
             Fields fields) {
  // The buffer is reused across calls and still holds the previous reply, so it is rewound before
  // the new head is written.
  buffer.Rewind();
  orv::RequestHead head;
  head.code = code;
  head.client_name = client;
  head.server_stamp = kPlaceholder;
  // When the head or any field does not fit, nothing is sent and the call reports failure.
  if (!head.AppendTo(&buffer) || !fields(buffer)) return false;
  uint32_t error = 0;
  orv::ReplyHead reply;
  // The result is read only after the round trip and the reply head both succeeded; `error` is not
  // inspected.
  return orv::RoundTrip(kServerPipe, &buffer, &error) && reply.TakeFrom(&buffer) &&
         reply.result == 0;
}

bool NoFields(orv::FrameBuffer&) { return true; }

// Truncates the status value to whole KiB; 0 when the key or the process is missing.
size_t ServerStatusKiB(const char* key) {
  return static_cast<size_t>(orv::bench::ProcessStatusValue(g_server->pid(), key));
}

// With one iteration, the timed part is the registration itself: two requests per workstation,
// 20,000 in all; the list benchmarks below read the population this one leaves in the server.
void BM_ServerMemory(benchmark::State& state) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  for (auto _ : state) {
    const size_t before = ServerStatusKiB("VmRSS");
    for (int client = 0; client < kWorkstations; ++client) {
      const std::string name = WorkstationName(client);
      // The second request is sent only when the first succeeded; its body is a count of 20, then
      // per system a 64-wide name, two 32-bit values and 4 zero bytes.
      bool ok = Request(buffer, 2002, name, NoFields) &&
                Request(buffer, 2010, name, [](orv::FrameBuffer& fields) {
                  if (!fields.AppendU32(kSystemsPerWorkstation)) return false;
                  for (int system = 0; system < kSystemsPerWorkstation; ++system) {
                    if (!fields.AppendField(
                            "ENGINEERING-SYSTEM-" + std::to_string(system), 64) ||
                        !fields.AppendU32(0x00030004u) || !fields.AppendU32(1) ||
                        !fields.AppendZeros(4)) {
                      return false;
                    }
                  }
                  return true;
                });
      if (!ok) {
        state.SkipWithError("registration failed");
        // Returning here skips the RSS counters below, so a failed registration reports no memory
        // figures.
        return;
      }
    }
    state.counters["server_rss_before_KiB"] = static_cast<double>(before);
  }
  // Read after every workstation is registered, unlike `before`, which was read before the first
  // request.
  state.counters["server_rss_KiB"] = static_cast<double>(ServerStatusKiB("VmRSS"));
  state.counters["server_peak_rss_KiB"] = static_cast<double>(ServerStatusKiB("VmHWM"));
}
BENCHMARK(BM_ServerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ClientListPage(benchmark::State& state) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  uint32_t names = 0;
  for (auto _ : state) {
    // Three zero 32-bit fields form the page request's body.
    if (!Request(buffer, 2119, "BENCHTOOL", [](orv::FrameBuffer& fields) {
          return fields.AppendU32(0) && fields.AppendU32(0) && fields.AppendU32(0);
        })) {
      state.SkipWithError("page request failed");
      return;
    }
    // Takes the first 20 bytes after the reply head; the name count is read from bytes 16 to 19,
    // and a shorter reply ends the benchmark with an error.
    uint32_t head[5];
    if (!buffer.Take(head, sizeof head)) return state.SkipWithError("short page");
    names = orv::GetU32(reinterpret_cast<const uint8_t*>(head) + 16);
  }
  // Holds the count from the last iteration only.
  state.counters["names"] = names;
  // kIsRate divides the iteration count by the elapsed time, giving requests per second.
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientListPage)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ClientListSingle(benchmark::State& state) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  for (auto _ : state) {
    if (!Request(buffer, 2117, "BENCHTOOL", NoFields)) {
      state.SkipWithError("list request failed");
      return;
    }
  }
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientListSingle)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WholeClientList(benchmark::State& state) {
  int32_t listed = 0;
  for (auto _ : state) {
    // The list is allocated by the call and released with free after each iteration.
    ClientListElement* clients = nullptr;
    if (ZUNQ_ServerGetClientList(&listed, &clients) != 0) {
      state.SkipWithError("ZUNQ_ServerGetClientList failed");
      return;
    }
    free(clients);
  }
  state.counters["names"] = listed;
  state.counters["lists_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeClientList)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientApsysList(benchmark::State& state) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  int client = 0;
  for (auto _ : state) {
    // Walks WS-00000 to WS-09999 and wraps, so consecutive iterations ask about different
    // workstations.
    const std::string name = WorkstationName(client++ % kWorkstations);
    if (!Request(buffer, 2118, "BENCHTOOL", [&](orv::FrameBuffer& fields) {
          return fields.AppendField(name, 32);
        })) {
      state.SkipWithError("apsys list request failed");
      return;
    }
  }
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientApsysList)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MonitorRefresh(benchmark::State& state) {
  int64_t systems = 0;
  for (auto _ : state) {
    int32_t listed = 0;
    ClientListElement* clients = nullptr;
    if (ZUNQ_ServerGetClientList(&listed, &clients) != 0) {
      state.SkipWithError("ZUNQ_ServerGetClientList failed");
      return;
    }
    // Reset per refresh so the counter reports the systems seen by the last refresh alone.
    systems = 0;
    for (int32_t i = 0; i < listed; ++i) {
      int32_t count = 0;
      ApsysVersionRecord* records = nullptr;
      // A workstation whose request fails adds nothing but does not stop the refresh; free is
      // still called, which does nothing on a null pointer.
      if (ZUNQ_ServerGetClientApsysList(clients[i].name, &count, &records) == 0)
        systems += count;
      free(records);
    }
    free(clients);
  }
  state.counters["systems"] = static_cast<double>(systems);
}
BENCHMARK(BM_MonitorRefresh)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

bool StartServer() {
  // A port from 20000 to 39999 derived from the pid; pid 12345 gives 20000 + 12352 = 32352.
  const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + 7) % 20000);
  g_root = orv::bench::PrepareServerMachine("orv-list-bench", ORV_BUILD_DIR, "LISTHOST",
                                            port, "127.0.0.3", "LISTALIAS");
  // Empty when the temporary root could not be created.
  if (g_root.empty()) return false;
  g_server = orv::platform::StartProgram(kServerProgram);
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  // Probes up to 500 times, 10 ms apart (about 5 s), until a request succeeds; stops at once when
  // the program could not be started.
  for (int i = 0; i < 500 && g_server; ++i) {
    if (Request(buffer, 2011, "BENCHTOOL", NoFields)) return true;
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
  // Stopped before the goal is reported; the counters are already held by the reporter.
  orv::bench::StopServerMachine(g_server, g_root);
  // Google Benchmark names a run with Iterations(1) this way; MeanTimeReporter keeps counters only
  // for runs without an error.
  auto memory = reporter.counters.find("BM_ServerMemory/iterations:1");
  // Checked first so that at() cannot throw when the counter is absent.
  if (memory != reporter.counters.end() && memory->second.count("server_rss_KiB")) {
    orv::bench::ReportGoal("server RSS at 10,000 x 20 (MiB)",
                           memory->second.at("server_rss_KiB") / 1024, true,
                           kRssGoalKiB / 1024);
  }
  return 0;
}
