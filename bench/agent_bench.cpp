// The agent's local request pipe: one GetInformation round trip (open, send the
// 12-byte head, receive the 48-byte reply, close) served by the agent's request loop,
// beside the same exchange on a raw Unix socket (the floor of every local request),
// and the memory of an idle agent process.
//
//   BM_RawSocketRoundTrip        raw socket, same byte counts as the framed exchange
//   BM_AgentLoopGetInformation   AgentContext's loop on a thread of this program
//                                (GetInformation reads the agent's version from the
//                                registry for every request)
//   BM_AgentLoopNoWork           the same loop with DisconnectFromServer while not
//                                connected: the loop's own cost, no work behind it
//   BM_AgentProcessGetInformation  the real OrvallineLocal program; reports its
//                                resident memory when idle (idle_rss_kib) and its
//                                peak (peak_rss_kib) as counters
//
// Prints the agent / raw ratio of the mean real times at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "local/agent_context.h"
#include "local/agent_prompter.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

constexpr uint32_t kRequestBytes = 16 + 12;  // frame header + local head
constexpr uint32_t kReplyBytes = 16 + 48;    // frame header + GetInformation reply
constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";

std::string g_root;

void BM_RawSocketRoundTrip(benchmark::State& state) {
  const orv::bench::RawSocketFloor::Exchange exchange{kRequestBytes, kReplyBytes};
  orv::bench::RawSocketFloor floor(g_root + "/raw.sock", {exchange});
  if (!floor.ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  for (auto _ : state) {
    if (!floor.RoundTrip(exchange)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime();

// One exchange of a request without body; false when it fails.
bool Exchange(orv::FrameBuffer& buffer, uint32_t code, uint32_t reply_size) {
  buffer.Rewind();
  orv::LocalRequestHead{code, 0, 1}.AppendTo(&buffer);
  uint32_t error = 0;
  orv::ReplyHead reply;
  if (!orv::RoundTrip(orv::local::kLocalRequestPipeName, &buffer, &error)) return false;
  return buffer.payload_length() == reply_size && reply.TakeFrom(&buffer) &&
         reply.result == 0;
}

bool GetInformation(orv::FrameBuffer& buffer) {
  return Exchange(buffer, orv::local::kLocalGetInformation,
                  orv::local::kInformationReplySize);
}

bool NoWork(orv::FrameBuffer& buffer) {
  return Exchange(buffer, orv::local::kLocalDisconnectFromServer, orv::ReplyHead::kSize);
}

void RunAgentLoop(benchmark::State& state, bool (*request)(orv::FrameBuffer&)) {
  orv::EventReporter reporter(orv::kLocalEventSource);
  orv::local::PromptScriptPrompter prompter;
  std::unique_ptr<orv::local::AgentContext> context;
  if (orv::local::AgentContext::Create(reporter, prompter, &context).code != 0) {
    state.SkipWithError("cannot create the agent context");
    return;
  }
  std::thread serving([&] { context->RunRequestLoop(); });
  orv::FrameBuffer buffer;
  for (auto _ : state) {
    if (!request(buffer)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  buffer.Rewind();
  orv::LocalRequestHead{orv::local::kLocalTerminate, 0, 1}.AppendTo(&buffer);
  uint32_t error = 0;
  orv::RoundTrip(orv::local::kLocalRequestPipeName, &buffer, &error);
  serving.join();
}
void BM_AgentLoopGetInformation(benchmark::State& state) {
  RunAgentLoop(state, GetInformation);
}
BENCHMARK(BM_AgentLoopGetInformation)->UseRealTime();

void BM_AgentLoopNoWork(benchmark::State& state) { RunAgentLoop(state, NoWork); }
BENCHMARK(BM_AgentLoopNoWork)->UseRealTime();

void BM_AgentProcessGetInformation(benchmark::State& state) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::unique_ptr<orv::platform::Process> agent =
      orv::platform::StartProgram(kAgentProgram);
  orv::FrameBuffer buffer;
  bool up = false;
  for (int i = 0; agent && i < 500 && !up; ++i) {
    up = GetInformation(buffer);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    state.SkipWithError("the agent program does not answer");
    if (agent) agent->Terminate();
    return;
  }
  // Idle: started, one request served, nothing connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.counters["idle_rss_kib"] = orv::bench::ProcessStatusValue(agent->pid(), "VmRSS");
  for (auto _ : state) {
    if (!GetInformation(buffer)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["peak_rss_kib"] = orv::bench::ProcessStatusValue(agent->pid(), "VmHWM");
  agent->RequestClose();
  agent->Wait(10000);
}
BENCHMARK(BM_AgentProcessGetInformation)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  g_root = (std::filesystem::temp_directory_path() /
            ("orv_agent_bench_" + std::to_string(getpid())))
               .string();
  std::filesystem::create_directories(g_root);
  setenv("ORVALLINE_ROOT", g_root.c_str(), 1);
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "DataDir", g_root + "/data");
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "Version", "1.0.0.0");
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "ApName", "OrvallineLocal");

  benchmark::Initialize(&argc, argv);
  orv::bench::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double raw = 0;
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("BM_RawSocketRoundTrip", 0) == 0) raw = time;
  }
  for (const auto& [name, time] : reporter.times) {
    if (raw > 0 && name.rfind("BM_Agent", 0) == 0)
      std::printf("%s / raw socket round trip: %.2f\n", name.c_str(), time / raw);
  }
  std::filesystem::remove_all(g_root);
  return 0;
}
