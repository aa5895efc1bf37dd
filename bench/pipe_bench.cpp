// One local request round trip (open, send a 76-byte request, receive an 8-byte reply,
// close) through PipeChannel/FrameBuffer, beside the same exchange on a raw Unix socket.
// Prints the framed / raw ratio of the mean real times at the end (goal: <= 1.15).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "common/frame.h"

namespace {

constexpr uint32_t kRequestSize = 76;  // 12-byte local head + 64-byte name
constexpr uint32_t kReplySize = 8;
const char kPipePath[] = "\\\\.\\PIPE\\ZUNQ_BENCH";

std::string g_root;

void BM_FramedRoundTrip(benchmark::State& state) {
  auto server = orv::RequestServer::Create(kPipePath);
  if (server == nullptr) {
    state.SkipWithError("cannot create the pipe");
    return;
  }
  // The serving thread parses the 64-byte name field and then rewinds the same buffer, so the
  // reply overwrites the request. The handler returns false when the request does not parse.
  std::thread serving([&] {
    server->Serve([](orv::FrameBuffer& buffer, const orv::platform::PipePeer&) {
      orv::LocalRequestHead head;
      std::string name;
      if (!head.TakeFrom(&buffer) || !buffer.TakeField(64, &name)) return false;
      buffer.Rewind();
      // The reply echoes the caller's process id, the same work the raw floor does with
      // echo_process_id set.
      return orv::ReplyHead{0, head.process_id}.AppendTo(&buffer);
    });
  });
  // One buffer is reused for every iteration, and the Rewind at the top of the loop drops the
  // previous reply.
  orv::FrameBuffer buffer;
  for (auto _ : state) {
    buffer.Rewind();
    orv::LocalRequestHead{1002, 4242, 1}.AppendTo(&buffer);
    buffer.AppendField("CAD", 64);
    uint32_t error = 0;
    orv::ReplyHead reply;
    // RoundTrip leaves the server's reply in the buffer, and TakeFrom parses the reply head from
    // it.
    if (!orv::RoundTrip(kPipePath, &buffer, &error) || !reply.TakeFrom(&buffer)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  // Stop comes before join so the serving thread can leave Serve.
  server->Stop();
  serving.join();
}
BENCHMARK(BM_FramedRoundTrip)->UseRealTime();

void BM_RawSocketRoundTrip(benchmark::State& state) {
  const orv::bench::RawSocketFloor::Exchange exchange{kRequestSize, kReplySize};
  orv::bench::RawSocketFloor floor(g_root + "/raw.sock", {exchange},
                                   /*echo_process_id=*/true);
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

}  // namespace

int main(int argc, char** argv) {
  // The pid in the folder name keeps concurrent runs apart. The raw socket and ORVALLINE_ROOT both
  // point here.
  g_root = (std::filesystem::temp_directory_path() /
            ("orv_pipe_bench_" + std::to_string(getpid())))
               .string();
  std::filesystem::create_directories(g_root);
  setenv("ORVALLINE_ROOT", g_root.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  orv::bench::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double framed = 0, raw = 0;
  // rfind at position 0 is a prefix test, because reported names carry suffixes such as
  // "/real_time".
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("BM_FramedRoundTrip", 0) == 0) framed = time;
    if (name.rfind("BM_RawSocketRoundTrip", 0) == 0) raw = time;
  }
  // A filtered-out or skipped benchmark leaves its time at 0, so no ratio is printed. With framed
  // 11 µs and raw 10 µs, the ratio is 1.1.
  if (framed > 0 && raw > 0) {
    orv::bench::ReportGoal("framed/raw round trip ratio", framed / raw, true, 1.15);
  }
  std::filesystem::remove_all(g_root);
  return 0;
}
