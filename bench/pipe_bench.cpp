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
  std::thread serving([&] {
    server->Serve([](orv::FrameBuffer& buffer, const orv::platform::PipePeer&) {
      orv::LocalRequestHead head;
      std::string name;
      if (!head.TakeFrom(&buffer) || !buffer.TakeField(64, &name)) return false;
      buffer.Rewind();
      return orv::ReplyHead{0, head.process_id}.AppendTo(&buffer);
    });
  });
  orv::FrameBuffer buffer;
  for (auto _ : state) {
    buffer.Rewind();
    orv::LocalRequestHead{1002, 4242, 1}.AppendTo(&buffer);
    buffer.AppendField("CAD", 64);
    uint32_t error = 0;
    orv::ReplyHead reply;
    if (!orv::RoundTrip(kPipePath, &buffer, &error) || !reply.TakeFrom(&buffer)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  server->Stop();
  serving.join();
}
BENCHMARK(BM_FramedRoundTrip)->UseRealTime();

bool ReadAll(int fd, char* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t rc = read(fd, buffer + done, n - done);
    if (rc <= 0) return false;
    done += static_cast<size_t>(rc);
  }
  return true;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = g_root + "/raw.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  unlink(path.c_str());
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd, SOMAXCONN) != 0) {
    state.SkipWithError("cannot listen");
    close(listen_fd);
    return;
  }
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    char request[kRequestSize];
    char reply[kReplySize] = {};
    while (!stop.load()) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      if (ReadAll(fd, request, kRequestSize)) {
        std::memcpy(reply + 4, request + 4, 4);
        (void)!send(fd, reply, kReplySize, MSG_NOSIGNAL);
      }
      close(fd);
    }
  });
  char request[kRequestSize] = {};
  char reply[kReplySize];
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        send(fd, request, kRequestSize, MSG_NOSIGNAL) != kRequestSize ||
        !ReadAll(fd, reply, kReplySize)) {
      close(fd);
      state.SkipWithError("round trip failed");
      break;
    }
    close(fd);
    benchmark::DoNotOptimize(reply);
  }
  stop = true;
  int wake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)!connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  close(wake);
  serving.join();
  close(listen_fd);
  unlink(path.c_str());
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime();

// Console output plus the mean real time per iteration of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  g_root = (std::filesystem::temp_directory_path() /
            ("orv_pipe_bench_" + std::to_string(getpid())))
               .string();
  std::filesystem::create_directories(g_root);
  setenv("ORVALLINE_ROOT", g_root.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double framed = 0, raw = 0;
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("BM_FramedRoundTrip", 0) == 0) framed = time;
    if (name.rfind("BM_RawSocketRoundTrip", 0) == 0) raw = time;
  }
  if (framed > 0 && raw > 0) {
    std::printf("framed/raw round trip ratio: %.3f (goal <= 1.15)\n", framed / raw);
  }
  std::filesystem::remove_all(g_root);
  return 0;
}
