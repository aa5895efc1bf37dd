// Throughput of one download of a chain of four modules (128 MiB each by default,
// 512 MiB in all) from the real server program, received by a raw-frame client, on
// the local pipe and over TCP loopback; beside a raw socket copy of the same files on
// the same transport in the same 32768-byte pieces (goal: at least 0.9 of the raw
// copy; the raw copy in 128 KiB blocks is shown beside it). The download runs also
// report the server's resident memory at idle and its growth during the transfer
// (goal: within a few MiB).
//
// Run: <build>/bench/store_bench. ORV_STORE_BENCH_MODULE_MIB sets the module size.
// The server runs in a temporary machine root with the modules already registered;
// the TCP runs reach it under an alias that LMHOSTS maps to its bind address.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/digest.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace {

constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_STOREBENCH";
constexpr char kServerRemotePipe[] = "\\\\STOREALIAS\\PIPE\\ZUNQ_SERVER_STOREBENCH";
constexpr char kTransferPipe[] = "\\\\.\\PIPE\\ZUNQ_FILETRANS";
constexpr char kTransferRemotePipe[] = "\\\\STOREALIAS\\PIPE\\ZUNQ_FILETRANS";
constexpr char kRawPipe[] = "\\\\.\\PIPE\\ZUNQ_RAWCOPY";
constexpr char kBindAddress[] = "127.0.0.5";
constexpr char kPlaceholder[] = "--------_------";
constexpr int kModules = 4;
constexpr size_t kPiece = 32768;

std::string g_root;
std::vector<std::string> g_files;
uint64_t g_total_bytes = 0;
std::unique_ptr<orv::platform::Process> g_server;

size_t ResidentKiB(uint32_t pid) {
  return static_cast<size_t>(orv::bench::ProcessStatusValue(pid, "VmRSS"));
}

// Samples the server's resident memory while it lives.
class MemorySampler {
 public:
  explicit MemorySampler(uint32_t pid) : pid_(pid), idle_(ResidentKiB(pid)) {
    peak_ = idle_;
    thread_ = std::thread([this] {
      while (!done_.load()) {
        peak_ = std::max(peak_.load(), ResidentKiB(pid_));
        usleep(2000);
      }
    });
  }
  ~MemorySampler() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t idle() const { return idle_; }
  size_t peak() const { return peak_.load(); }

 private:
  uint32_t pid_;
  size_t idle_;
  std::atomic<size_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads `count` files of the raw copy: an 8-byte size, then the content in the same
// pieces as the download client. Returns the content bytes, 0 on failure.
uint64_t ReceiveRaw(orv::platform::PipeStream& stream, int count) {
  std::vector<uint8_t> piece(kPiece);
  uint64_t received = 0;
  size_t got = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t size = 0;
    if (!stream.Read(&size, sizeof size, &got)) return 0;
    while (size > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size, piece.size()));
      if (!stream.Read(piece.data(), want, &got)) return 0;
      size -= want;
      received += want;
    }
  }
  return received;
}

// BeginUpdateDownload for the whole chain; true when the server answers 0 with all
// four modules.
bool BeginDownload(const char* pipe) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = 2116;
  head.client_name = "BENCHCLIENT";
  head.server_stamp = kPlaceholder;
  head.AppendTo(&buffer);
  buffer.AppendField("BENCH", 64);
  buffer.AppendU32(0);
  buffer.AppendU32(0);
  uint32_t error = 0;
  orv::ReplyHead reply;
  uint8_t pipe_name[32];
  uint32_t count = 0;
  return orv::RoundTrip(pipe, &buffer, &error) && reply.TakeFrom(&buffer) &&
         reply.result == 0 && buffer.Take(pipe_name, sizeof pipe_name) &&
         buffer.TakeU32(&count) && count == kModules;
}

// `checked`: the client also takes the SHA-256 of every module as it arrives, as
// the agent does when the reply carries digests.
void RunDownload(benchmark::State& state, const char* request_pipe,
                 const char* transfer_pipe, bool checked = false) {
  size_t idle = 0;
  size_t peak = 0;
  for (auto _ : state) {
    MemorySampler sampler(g_server->pid());
    if (!BeginDownload(request_pipe)) {
      state.SkipWithError("BeginUpdateDownload failed");
      break;
    }
    orv::PipeChannel channel;
    if (!orv::OpenPipe(transfer_pipe, &channel)) {
      state.SkipWithError("transfer pipe did not open");
      break;
    }
    // Header and status record, then the content in pieces, as the agent reads it.
    std::vector<uint8_t> piece(kPiece);
    uint64_t received = 0;
    bool ok = true;
    // Checked, as the agent checks: each piece read straight into the hasher's
    // block, hashed on the hasher's own thread.
    std::optional<orv::ParallelSha256> hasher;
    if (checked) hasher.emplace();
    for (int i = 0; i < kModules && ok; ++i) {
      uint8_t head[orv::kFrameHeaderSize + 280];
      uint32_t got = 0;
      ok = channel.Read(head, sizeof head, &got);
      uint64_t size = ok ? orv::GetU32(head + 4) - 280u : 0;
      while (ok && size > 0) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, kPiece));
        uint8_t* buffer = hasher ? hasher->Reserve(want) : piece.data();
        ok = channel.Read(buffer, want, &got);
        if (hasher) hasher->Commit(want);
        size -= want;
        received += want;
      }
      if (hasher) benchmark::DoNotOptimize(hasher->Finish());
    }
    sampler.Stop();
    if (!ok || received != g_total_bytes) {
      state.SkipWithError("stream fell short");
      break;
    }
    idle = sampler.idle();
    peak = std::max(peak, sampler.peak());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_total_bytes));
  state.counters["server_idle_rss_KiB"] = static_cast<double>(idle);
  state.counters["server_rss_growth_KiB"] =
      static_cast<double>(peak > idle ? peak - idle : 0);
}

// The raw copy: the same files written to a connection with plain read and send
// calls of `block` bytes, each file prefixed by its 8-byte size; no frames, no status
// records, no session. With 32768-byte blocks it moves the bytes in the pieces the
// download uses; larger blocks show what the piece size itself costs.
void RawCopy(int fd, size_t block) {
  std::vector<char> buffer(block);
  for (const std::string& path : g_files) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    uint64_t size = static_cast<uint64_t>(lseek(file, 0, SEEK_END));
    lseek(file, 0, SEEK_SET);
    if (send(fd, &size, sizeof size, MSG_NOSIGNAL) != sizeof size) {
      close(file);
      return;
    }
    for (;;) {
      ssize_t n = read(file, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t sent =
            send(fd, buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (sent <= 0) {
          close(file);
          return;
        }
        done += sent;
      }
    }
    close(file);
  }
}

void RunRawLocal(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  auto listener = orv::platform::PipeListener::Create(kRawPipe);
  if (!listener) {
    state.SkipWithError("raw pipe could not be created");
    return;
  }
  for (auto _ : state) {
    std::thread server([&] {
      auto stream = listener->Accept();
      if (stream) RawCopy(stream->fd(), block);
    });
    auto stream = orv::platform::OpenPipeStream(kRawPipe);
    const uint64_t received = stream ? ReceiveRaw(*stream, kModules) : 0;
    server.join();
    if (received != g_total_bytes) {
      state.SkipWithError("raw copy fell short");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_total_bytes));
}

void RunRawTcp(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, kBindAddress, &address.sin_addr);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd, 4) != 0) {
    close(listen_fd);
    state.SkipWithError("raw TCP listener failed");
    return;
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  for (auto _ : state) {
    std::thread server([&] {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      RawCopy(fd, block);
      close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t received = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      orv::platform::PipeStream stream(fd, {});
      received = ReceiveRaw(stream, kModules);
    } else {
      close(fd);
    }
    server.join();
    if (received != g_total_bytes) {
      state.SkipWithError("raw copy fell short");
      break;
    }
  }
  close(listen_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_total_bytes));
}

void BM_Download_LocalPipe(benchmark::State& state) {
  RunDownload(state, kServerPipe, kTransferPipe);
}
void BM_DownloadChecked_LocalPipe(benchmark::State& state) {
  RunDownload(state, kServerPipe, kTransferPipe, true);
}
void BM_RawCopy_LocalPipe(benchmark::State& state) { RunRawLocal(state); }
void BM_Download_Tcp(benchmark::State& state) {
  RunDownload(state, kServerRemotePipe, kTransferRemotePipe);
}
void BM_RawCopy_Tcp(benchmark::State& state) { RunRawTcp(state); }

BENCHMARK(BM_RawCopy_LocalPipe)
    ->Arg(32768)
    ->Arg(131072)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download_LocalPipe)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadChecked_LocalPipe)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopy_Tcp)
    ->Arg(32768)
    ->Arg(131072)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download_Tcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Module files straight into the update folder and UpdateInfo.ini beside them, so
// the server loads the chain at start without copying 512 MiB first.
bool PrepareModules() {
  size_t mib = 128;
  if (const char* text = std::getenv("ORV_STORE_BENCH_MODULE_MIB")) {
    mib = std::max<size_t>(1, std::strtoul(text, nullptr, 10));
  }
  const std::string folder = g_root + "/data/Update/BENCH/";
  std::filesystem::create_directories(folder);
  const std::string ini = g_root + "/data/Update/UpdateInfo.ini";
  namespace p = orv::platform;
  bool ok = p::WriteProfileText(ini, "APSYS", "COUNT", "1") &&
            p::WriteProfileText(ini, "APSYS1", "NAME", "BENCH") &&
            p::WriteProfileText(ini, "APSYS1", "DIR", "BENCH") &&
            p::WriteProfileText(ini, "APSYS1", "UPDATECOUNT", std::to_string(kModules));
  std::vector<char> block(1 << 20);
  for (int i = 0; i < kModules && ok; ++i) {
    const std::string name = "module" + std::to_string(i) + ".bin";
    g_files.push_back(folder + name);
    std::ofstream file(folder + name, std::ios::binary);
    for (size_t m = 0; m < mib; ++m) {
      for (size_t b = 0; b < block.size(); b += 64)
        block[b] = static_cast<char>(m + b + i);
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ok = file.good();
    g_total_bytes += mib << 20;
    const std::string section = "APSYS1_UPDATE" + std::to_string(i + 1);
    ok = ok && p::WriteProfileText(ini, section, "FILE", name) &&
         p::WriteProfileText(ini, section, "TGTVERMS", std::to_string(i)) &&
         p::WriteProfileText(ini, section, "TGTVERLS", "0") &&
         p::WriteProfileText(ini, section, "AFTVERMS", std::to_string(i + 1)) &&
         p::WriteProfileText(ini, section, "AFTVERLS", "0");
  }
  return ok;
}

bool StartServer() {
  namespace p = orv::platform;
  const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + 7919) % 20000);
  g_root = orv::bench::PrepareServerMachine(
      "orv-store-bench", ORV_BUILD_DIR, "STOREBENCH", port, kBindAddress, "STOREALIAS");
  if (g_root.empty()) return false;
  if (!PrepareModules()) return false;
  g_server = p::StartProgram(kServerProgram);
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

void StopServer() { orv::bench::StopServerMachine(g_server, g_root); }

}  // namespace

int main(int argc, char** argv) {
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
  // Download throughput against the raw copy in the same 32768-byte pieces: the
  // same bytes, so the ratio of the times.
  for (const char* transport : {"LocalPipe", "Tcp"}) {
    double download = 0, raw = 0;
    for (const auto& [name, time] : reporter.times) {
      if (name.rfind(std::string("BM_Download_") + transport, 0) == 0) download = time;
      if (name.rfind(std::string("BM_RawCopy_") + transport + "/32768", 0) == 0)
        raw = time;
    }
    if (download > 0 && raw > 0)
      orv::bench::ReportGoal(std::string("download / raw copy throughput, ") + transport,
                             raw / download, false, 0.9);
  }
  // The same download with the client hashing every module as it arrives.
  double plain = 0, checked = 0;
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("BM_Download_LocalPipe", 0) == 0) plain = time;
    if (name.rfind("BM_DownloadChecked_LocalPipe", 0) == 0) checked = time;
  }
  if (plain > 0 && checked > 0)
    orv::bench::ReportGoal("checked / unchecked download throughput, LocalPipe",
                           plain / checked, false, 0.9);
  return 0;
}
