// The network table: each figure of the real server program beside its floor on the
// same transport, measured in one run with the same client code, best of three.
//
//   CheckConnection on the local pipe (Unix socket), 1 and 16 requesters, beside a raw
//     Unix-socket loop (accept, read the request frame, write the reply, close) reached
//     through the same RoundTrip client;
//   CheckConnection over TCP, 1 and 16 requesters, beside a raw TCP loop with the same
//     open handshake (reached through the same RoundTrip client) and beside a raw TCP
//     loop of one round trip (connect, request, reply, close);
//   one 4 x 128 MiB chain downloaded over TCP beside a raw copy of the same files in
//     32 KiB writes, read by the same 32 KiB-piece reader;
//   20 workstations that start together and download a 64 MiB chain over TCP (with
//     "MaxDownloads" 1 and 20), beside nginx serving the same files to 20 concurrent
//     HTTP clients.
//
// Run: <build>/bench/network_bench. The server and every raw loop run in processes of
// their own (the raw loops in this program started again with --raw-floors), so that
// both sides pay the same scheduling between processes. Every server start is
// followed by one download of the chain measured next: a started server checks each
// module against its registered digest at the first download (paid once per start,
// not per download). nginx is skipped when it is not installed. Environment:
// ORV_NETWORK_BENCH_SECONDS (length of one request-rate run, default 1.5),
// ORV_NETWORK_BENCH_MODULE_MIB (module size of the big chain, default 128; the rollout
// chain's modules are an eighth of it: 4 x 16 MiB), ORV_NETWORK_BENCH_ROUNDS (default 3),
// ORV_NETWORK_BENCH_NO_ROLLOUT (skips the rollout rows), ORV_NETWORK_BENCH_ONLY (rates,
// chain or rollout: only those rows).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/machine_root.h"
#include "platform/pipe.h"
#include "platform/pipe_network.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "server/update_store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace p = orv::platform;

constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_NETBENCH";
constexpr char kServerRemotePipe[] = "\\\\SERVERALIAS\\PIPE\\ZUNQ_SERVER_NETBENCH";
constexpr char kRawPipe[] = "\\\\.\\PIPE\\ZUNQ_RAWFLOOR";
constexpr char kRawRemotePipe[] = "\\\\RAWALIAS\\PIPE\\ZUNQ_RAWFLOOR";
constexpr char kRawPipeName[] = "ZUNQ_RAWFLOOR";
constexpr char kServerAddress[] = "127.0.0.6";
constexpr char kRawAddress[] = "127.0.0.7";
constexpr char kNginxAddress[] = "127.0.0.8";
constexpr char kPlaceholder[] = "--------_------";
constexpr char kChainSystem[] = "CHAIN";
constexpr char kRolloutSystem[] = "ROLLOUT";
constexpr int kModules = 4;
constexpr size_t kPiece = 32768;
constexpr int kWorkstations = 20;
constexpr uint32_t kRequestFrame = orv::kFrameHeaderSize + orv::RequestHead::kSize;
constexpr uint32_t kReplyFrame = orv::kFrameHeaderSize + orv::ReplyHead::kSize;

std::string g_root;
uint16_t g_port = 0;  // the pipe network port of server and raw handshake loop
std::unique_ptr<p::Process> g_server;
std::unique_ptr<p::Process> g_raw;
std::vector<std::string> g_chain_files;
std::vector<std::string> g_rollout_files;
uint64_t g_chain_bytes = 0;
uint64_t g_rollout_bytes = 0;
double g_seconds = 1.5;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const double value = std::atof(text);
  return value > 0 ? value : fallback;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------
// Raw floors (the child process)

bool ReadAll(int fd, void* buffer, size_t n) {
  return orv::bench::ReadExactly(fd, static_cast<char*>(buffer), n);
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* bytes = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

std::vector<uint8_t> ReplyFrame() {
  std::vector<uint8_t> reply(kReplyFrame, 0);
  orv::FrameHeader header;
  header.payload_length = orv::ReplyHead::kSize;
  header.check = orv::kFrameCheck;
  header.Encode(reply.data());
  return reply;
}

// Serves one request frame on `fd` and answers it: the least a request server does.
void AnswerRequest(int fd, const std::vector<uint8_t>& reply) {
  uint8_t request[kRequestFrame];
  if (ReadAll(fd, request, sizeof request)) SendAll(fd, reply.data(), reply.size());
}

int ListenTcp(const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address, &where.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections on `listen_fd` one after another and hands each to `serve`.
void AcceptLoop(int listen_fd, bool tcp, const std::function<void(int)>& serve) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (tcp) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    serve(fd);
    close(fd);
  }
}

// Sends the files of `files`, each as an 8-byte size and its content in 32 KiB
// writes: the copy the chain download is measured against.
void RawCopy(int fd, const std::vector<std::string>& files) {
  std::vector<char> buffer(kPiece);
  for (const std::string& path : files) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    uint64_t size = static_cast<uint64_t>(lseek(file, 0, SEEK_END));
    lseek(file, 0, SEEK_SET);
    bool ok = SendAll(fd, &size, sizeof size);
    while (ok) {
      ssize_t n = read(file, buffer.data(), buffer.size());
      if (n <= 0) break;
      ok = SendAll(fd, buffer.data(), static_cast<size_t>(n));
    }
    close(file);
    if (!ok) return;
  }
}

// The raw loops, each on a thread of its own, each serving one connection at a time
// as the server's request loop does:
//   Unix socket at the pipe path of kRawPipe: request frame in, reply frame out;
//   TCP kRawAddress:port: the open handshake, answered 0, then the same exchange;
//   TCP kRawAddress:port+1: the exchange alone (one round trip);
//   TCP kRawAddress:port+2: the raw copy of the big chain.
int RunRawFloors(const char* chain_folder) {
  const std::vector<uint8_t> reply = ReplyFrame();
  const std::string socket_path =
      p::FacilityPath(p::Facility::kPipes) + "/" + kRawPipeName;
  unlink(socket_path.c_str());
  int unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::strncpy(unix_address.sun_path, socket_path.c_str(),
               sizeof unix_address.sun_path - 1);
  if (bind(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address) !=
          0 ||
      listen(unix_fd, SOMAXCONN) != 0) {
    return 1;
  }
  const uint16_t port = p::ReadPipeNetworkSettings().port;
  int handshake_fd = ListenTcp(kRawAddress, port);
  int one_trip_fd = ListenTcp(kRawAddress, static_cast<uint16_t>(port + 1));
  int copy_fd = ListenTcp(kRawAddress, static_cast<uint16_t>(port + 2));
  if (handshake_fd < 0 || one_trip_fd < 0 || copy_fd < 0) return 1;
  std::vector<std::string> files;
  for (int i = 0; i < kModules; ++i)
    files.push_back(std::string(chain_folder) + "/module" + std::to_string(i) + ".bin");

  std::thread unix_loop(
      [&] { AcceptLoop(unix_fd, false, [&](int fd) { AnswerRequest(fd, reply); }); });
  std::thread handshake_loop([&] {
    AcceptLoop(handshake_fd, true, [&](int fd) {
      uint8_t open[8];
      if (!ReadAll(fd, open, sizeof open)) return;
      uint32_t length = orv::GetU32(open + 4);
      char name[p::kMaxRemotePipeNameBytes];
      if (length > sizeof name || !ReadAll(fd, name, length)) return;
      const uint8_t opened[4] = {0, 0, 0, 0};
      if (!SendAll(fd, opened, sizeof opened)) return;
      AnswerRequest(fd, reply);
    });
  });
  std::thread one_trip_loop(
      [&] { AcceptLoop(one_trip_fd, true, [&](int fd) { AnswerRequest(fd, reply); }); });
  std::thread copy_loop(
      [&] { AcceptLoop(copy_fd, true, [&](int fd) { RawCopy(fd, files); }); });
  unix_loop.join();  // the process ends by a signal
  return 0;
}

// ---------------------------------------------------------------------------------
// Clients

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

sockaddr_in TcpAddress(const char* address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address, &where.sin_addr);
  return where;
}

int ConnectTcp(const sockaddr_in& where) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in source = TcpAddress(kServerAddress, 0);  // as the pipe opener binds
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The raw one-round-trip client: connect, the request frame, the reply frame, close.
bool OneTrip(const sockaddr_in& where) {
  static const std::vector<uint8_t> request = [] {
    std::vector<uint8_t> bytes(kRequestFrame, 0);
    orv::FrameHeader header;
    header.payload_length = orv::RequestHead::kSize;
    header.check = orv::kFrameCheck;
    header.Encode(bytes.data());
    return bytes;
  }();
  int fd = ConnectTcp(where);
  if (fd < 0) return false;
  uint8_t reply[kReplyFrame];
  const bool ok =
      SendAll(fd, request.data(), request.size()) && ReadAll(fd, reply, sizeof reply);
  close(fd);
  return ok;
}

// Requests per second of `request` called in a loop by `requesters` threads for
// g_seconds; 0 when any request failed.
double RequestRate(int requesters, const std::function<bool()>& request) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < requesters; ++i) {
    threads.emplace_back([&] {
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!request()) {
          failed = true;
          break;
        }
        ++mine;
      }
      done += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = SecondsSince(start);
  return failed ? 0 : static_cast<double>(done.load()) / elapsed;
}

// BeginUpdateDownload of `system` for `client` over `request_pipe`. Returns the
// result code (0 with *transfer_name set), or -1 when the request failed.
int64_t BeginDownload(const char* request_pipe, const std::string& client,
                      const char* system, std::string* transfer_name) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = 2116;
  head.client_name = client;
  head.server_stamp = kPlaceholder;
  head.AppendTo(&buffer);
  buffer.AppendField(system, 64);
  buffer.AppendU32(0);
  buffer.AppendU32(0);
  uint32_t error = 0;
  orv::ReplyHead reply;
  if (!orv::RoundTrip(request_pipe, &buffer, &error) || !reply.TakeFrom(&buffer))
    return -1;
  if (reply.result != 0) return reply.result;
  char name[33] = {};
  uint32_t count = 0;
  if (!buffer.Take(name, 32) || !buffer.TakeU32(&count) || count != kModules) return -1;
  *transfer_name = name;
  return 0;
}

// Reads the module stream of `modules` modules in 32 KiB pieces, as the agent does;
// the content bytes, 0 on failure.
uint64_t ReceiveChain(orv::PipeChannel& channel, int modules) {
  std::vector<uint8_t> piece(kPiece);
  uint64_t received = 0;
  for (int i = 0; i < modules; ++i) {
    uint8_t head[orv::kFrameHeaderSize + orv::kFileStatusRecordSize];
    uint32_t got = 0;
    if (!channel.Read(head, sizeof head, &got)) return 0;
    uint64_t size = orv::GetU32(head + 4) - orv::kFileStatusRecordSize;
    while (size > 0) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, kPiece));
      if (!channel.Read(piece.data(), want, &got)) return 0;
      size -= want;
      received += want;
    }
  }
  return received;
}

// One workstation's whole download over TCP: asks until the server lets it (100 ms
// after each 7007, as the agent does), then reads the chain. The content bytes, 0 on
// failure.
uint64_t DownloadOverTcp(const std::string& client, const char* system) {
  std::string transfer;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int64_t result = BeginDownload(kServerRemotePipe, client, system, &transfer);
    if (result == 0) break;
    if (result != 7007) {
      std::fprintf(stderr, "%s: BeginUpdateDownload gave %lld\n", client.c_str(),
                   static_cast<long long>(result));
      return 0;
    }
    transfer.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (transfer.empty()) return 0;
  orv::PipeChannel channel;
  if (!orv::OpenPipe("\\\\SERVERALIAS\\PIPE\\" + transfer, &channel)) {
    std::fprintf(stderr, "%s: the transfer pipe %s did not open (%u)\n", client.c_str(),
                 transfer.c_str(), channel.LastError());
    return 0;
  }
  const uint64_t received = ReceiveChain(channel, kModules);
  if (received == 0)
    std::fprintf(stderr, "%s: the stream fell short (%u)\n", client.c_str(),
                 channel.LastError());
  return received;
}

// Reads the raw copy (8-byte size, content) with the same 32 KiB-piece reads.
uint64_t ReceiveRawCopy(int fd) {
  p::PipeStream stream(fd, {});
  std::vector<uint8_t> piece(kPiece);
  uint64_t received = 0;
  size_t got = 0;
  for (int i = 0; i < kModules; ++i) {
    uint64_t size = 0;
    if (!stream.Read(&size, sizeof size, &got)) return 0;
    while (size > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kPiece));
      if (!stream.Read(piece.data(), want, &got)) return 0;
      size -= want;
      received += want;
    }
  }
  return received;
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// One workstation of the rollout, a process of its own (this program started again
// with --workstation) in a machine root of its own that speaks from its own loopback
// address, as a real workstation does: prepares, waits until `go_file` exists, then
// downloads the chain and writes the steady-clock time of its end to `done_file`.
// Exit code 0 when the whole chain came.
int RunWorkstation(const std::string& root, const std::string& address,
                   const std::string& name, uint16_t port, const std::string& go_file,
                   const std::string& done_file, uint64_t expected) {
  std::filesystem::create_directories(root + "/etc");
  setenv("ORVALLINE_ROOT", root.c_str(), 1);
  p::RegistrySetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                     "ComputerName", name);
  p::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", port);
  p::RegistrySetText("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", address);
  std::ofstream(root + "/etc/lmhosts") << kServerAddress << " SERVERALIAS\n";
  std::ofstream(done_file + ".ready").put('\n');
  while (access(go_file.c_str(), F_OK) != 0) usleep(500);
  const bool ok = DownloadOverTcp(name, kRolloutSystem) == expected;
  std::ofstream(done_file) << MonotonicNs() << "\n";
  return ok ? 0 : 1;
}

// Seconds from the start signal until the last of `kWorkstations` workstation
// processes has its chain; 0 when one failed.
double Rollout(int round, uint32_t max_downloads) {
  const std::string folder =
      g_root + "/rollout-" + std::to_string(round) + "-" + std::to_string(max_downloads);
  std::filesystem::create_directories(folder);
  const std::string go_file = folder + "/go";
  const std::string self = p::ProgramPathOfProcess(p::CurrentProcessId());
  std::vector<std::unique_ptr<p::Process>> stations;
  for (int i = 0; i < kWorkstations; ++i) {
    p::StartOptions options;
    const std::string id = std::to_string(i);
    options.arguments = {"--workstation",
                         folder + "/ws" + id,
                         "127.0.1." + std::to_string(10 + i),
                         "WS" + id,
                         std::to_string(g_port),
                         go_file,
                         folder + "/done" + id,
                         std::to_string(g_rollout_bytes)};
    stations.push_back(p::StartProgram(self, options));
    if (!stations.back()) return 0;
  }
  for (int i = 0; i < kWorkstations; ++i) {
    const std::string ready = folder + "/done" + std::to_string(i) + ".ready";
    for (int wait = 0; wait < 20000 && access(ready.c_str(), F_OK) != 0; ++wait)
      usleep(500);
  }
  const int64_t start = MonotonicNs();
  std::ofstream(go_file).put('\n');
  bool ok = true;
  int64_t end = start;
  for (int i = 0; i < kWorkstations; ++i) {
    uint32_t code = 1;
    ok = stations[i]->Wait(300000) == p::WaitResult::kEnded &&
         stations[i]->ExitCode(&code) && code == 0 && ok;
    std::ifstream done(folder + "/done" + std::to_string(i));
    int64_t at = 0;
    done >> at;
    end = std::max(end, at);
  }
  return ok ? static_cast<double>(end - start) / 1e9 : 0;
}

// Seconds until `clients` threads that start together have all run `job`; 0 when a
// job failed.
double Together(int clients, const std::function<bool(int)>& job) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!job(i)) failed = true;
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = SecondsSince(start);
  return failed ? 0 : elapsed;
}

// An HTTP/1.1 GET of every file of the rollout chain on one kept-alive connection;
// the body is read in 32 KiB pieces.
bool HttpGetChain(uint16_t port) {
  int fd = ConnectTcp(TcpAddress(kNginxAddress, port));
  if (fd < 0) return false;
  std::vector<char> buffer(kPiece);
  bool ok = true;
  for (int i = 0; i < kModules && ok; ++i) {
    const std::string request =
        "GET /module" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: bench\r\n\r\n";
    ok = SendAll(fd, request.data(), request.size());
    // The head, then whatever of the body came with it.
    std::string head;
    size_t body_start = std::string::npos;
    while (ok && body_start == std::string::npos) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      head.append(buffer.data(), static_cast<size_t>(n));
      body_start = head.find("\r\n\r\n");
    }
    if (!ok) break;
    const size_t length_at = head.find("Content-Length: ");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || length_at == std::string::npos) {
      ok = false;
      break;
    }
    uint64_t left = std::strtoull(head.c_str() + length_at + 16, nullptr, 10);
    left -= std::min<uint64_t>(left, head.size() - body_start - 4);
    while (ok && left > 0) {
      ssize_t n = recv(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()), 0);
      ok = n > 0;
      if (ok) left -= static_cast<uint64_t>(n);
    }
  }
  close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------
// Set-up

bool WriteModules(const std::string& system, size_t mib, std::vector<std::string>* files,
                  uint64_t* total, int index) {
  const std::string folder = g_root + "/data/Update/" + system + "/";
  std::filesystem::create_directories(folder);
  const std::string ini = g_root + "/data/Update/UpdateInfo.ini";
  const std::string apsys = "APSYS" + std::to_string(index);
  bool ok = p::WriteProfileText(ini, apsys, "NAME", system) &&
            p::WriteProfileText(ini, apsys, "DIR", system) &&
            p::WriteProfileText(ini, apsys, "UPDATECOUNT", std::to_string(kModules));
  std::vector<char> block(1 << 20);
  for (int i = 0; i < kModules && ok; ++i) {
    const std::string name = "module" + std::to_string(i) + ".bin";
    files->push_back(folder + name);
    std::ofstream file(folder + name, std::ios::binary);
    for (size_t m = 0; m < mib; ++m) {
      for (size_t b = 0; b < block.size(); b += 64)
        block[b] = static_cast<char>(m + b + i + index);
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ok = file.good();
    *total += static_cast<uint64_t>(mib) << 20;
    const std::string section = apsys + "_UPDATE" + std::to_string(i + 1);
    ok = ok && p::WriteProfileText(ini, section, "FILE", name) &&
         p::WriteProfileText(ini, section, "TGTVERMS", std::to_string(i)) &&
         p::WriteProfileText(ini, section, "TGTVERLS", "0") &&
         p::WriteProfileText(ini, section, "AFTVERMS", std::to_string(i + 1)) &&
         p::WriteProfileText(ini, section, "AFTVERLS", "0");
  }
  return ok;
}

// (Re)starts the server with "MaxDownloads" `max_downloads`. A started server checks
// every module of a chain against its registered digest at the chain's first
// download; `warm_up` names the system whose chain is downloaded once here, so that
// the figures show the transfer and not that one-time check.
bool StartServer(uint32_t max_downloads, const char* warm_up) {
  if (g_server) {
    g_server->Terminate();
    g_server->Wait(10000);
    g_server.reset();
  }
  p::RegistrySetDword(orv::kServerRegistryKey, "MaxDownloads", max_downloads);
  g_server = p::StartProgram(kServerProgram);
  for (int i = 0; i < 3000 && g_server; ++i) {
    if (CheckConnection(kServerPipe) && CheckConnection(kServerRemotePipe)) {
      return DownloadOverTcp("WARMUP", warm_up) > 0;
    }
    usleep(10000);
  }
  return false;
}

bool Prepare() {
  // Below the ephemeral range: the clients bind their source address with port 0, so
  // a listening port in that range could be taken by one of them during a restart.
  g_port = static_cast<uint16_t>(10000 + (getpid() * 4) % 9000);
  g_root =
      orv::bench::PrepareServerMachine("orv-network-bench", ORV_BUILD_DIR, "NETBENCH",
                                       g_port, kServerAddress, "SERVERALIAS");
  if (g_root.empty()) return false;
  std::ofstream(g_root + "/etc/lmhosts", std::ios::app) << kRawAddress << " RAWALIAS\n";
  const size_t mib = static_cast<size_t>(EnvNumber("ORV_NETWORK_BENCH_MODULE_MIB", 128));
  const std::string ini = g_root + "/data/Update/UpdateInfo.ini";
  std::filesystem::create_directories(g_root + "/data/Update");
  if (!p::WriteProfileText(ini, "APSYS", "COUNT", "2") ||
      !WriteModules(kChainSystem, mib, &g_chain_files, &g_chain_bytes, 1) ||
      !WriteModules(kRolloutSystem, std::max<size_t>(1, mib / 8), &g_rollout_files,
                    &g_rollout_bytes, 2)) {
    return false;
  }
  p::StartOptions options;
  options.arguments = {"--raw-floors", g_root + "/data/Update/" + kChainSystem};
  g_raw = p::StartProgram(p::ProgramPathOfProcess(p::CurrentProcessId()), options);
  bool raw_up = false;
  for (int i = 0; i < 500 && g_raw && !raw_up; ++i) {
    raw_up = CheckConnection(kRawPipe);
    if (!raw_up) usleep(10000);
  }
  return raw_up && StartServer(1, kChainSystem);
}

// nginx on kNginxAddress serving the rollout chain's folder, in a folder of its own.
struct Nginx {
  std::string folder;
  uint16_t port = 0;
  std::unique_ptr<p::Process> process;

  bool Start() {
    const char* program = "/usr/sbin/nginx";
    if (access(program, X_OK) != 0) return false;
    folder = g_root + "/nginx";
    std::filesystem::create_directories(folder + "/logs");
    port = static_cast<uint16_t>(g_port + 3);
    const std::string root = g_root + "/data/Update/" + kRolloutSystem;
    std::ofstream(folder + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 2;\n"
        << (geteuid() == 0 ? "user root;\n" : "") << "pid " << folder
        << "/nginx.pid;\nerror_log " << folder
        << "/logs/error.log;\nevents { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  server {\n    listen " << kNginxAddress << ":" << port << ";\n"
        << "    root " << root << ";\n  }\n}\n";
    p::StartOptions options;
    options.arguments = {
        "-p", folder, "-c", folder + "/nginx.conf", "-e", folder + "/logs/error.log"};
    process = p::StartProgram(program, options);
    for (int i = 0; i < 500 && process; ++i) {
      int fd = ConnectTcp(TcpAddress(kNginxAddress, port));
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  // A quick shutdown through the master, which ends its workers too; killed only
  // when it does not end.
  ~Nginx() {
    if (process) {
      process->RequestClose();
      if (process->Wait(10000) != p::WaitResult::kEnded) {
        process->Terminate();
        process->Wait(10000);
      }
    }
  }
};

// ---------------------------------------------------------------------------------
// The table

struct Row {
  std::string figure;
  std::string unit;  // "req/s", "GiB/s" or "s"
  double ours = 0;   // best of the rounds
  double floor = 0;
  std::string floor_name;
  double goal = 0;
  bool lower_is_better = false;  // times: ratio is ours / floor, goal an upper bound
  bool skipped = false;          // not measured in this run (ORV_NETWORK_BENCH_ONLY)
};

void Keep(double* best, double value, bool lower_is_better) {
  if (value <= 0) return;
  if (*best == 0 || (lower_is_better ? value < *best : value > *best)) *best = value;
}

std::string Format(double value, const std::string& unit) {
  char text[64];
  if (unit == "req/s") {
    std::snprintf(text, sizeof text, "%.1fk req/s", value / 1000);
  } else if (unit == "GiB/s") {
    std::snprintf(text, sizeof text, "%.2f GiB/s", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", value);
  }
  return value > 0 ? text : "failed";
}

void PrintTable(const std::vector<Row>& rows, int rounds) {
  std::printf("\nbest of %d rounds\n\n", rounds);
  std::printf("| figure | Orvalline | floor | ratio | goal | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (row.skipped) {
      std::printf("| %s | skipped | - | - | - | - |\n", row.figure.c_str());
      continue;
    }
    double ratio = 0;
    if (row.ours > 0 && row.floor > 0)
      ratio = row.ours / row.floor;  // times too: ours / floor, goal an upper bound
    const bool met =
        ratio > 0 && (row.lower_is_better ? ratio <= row.goal : ratio >= row.goal);
    char ratio_text[32], goal_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, row.lower_is_better ? "%.2fx" : "%.2f",
                  ratio);
    std::snprintf(goal_text, sizeof goal_text,
                  row.lower_is_better ? "<= %.2fx" : ">= %.2f", row.goal);
    std::printf("| %s | %s | %s (%s) | %s | %s | %s |\n", row.figure.c_str(),
                Format(row.ours, row.unit).c_str(), Format(row.floor, row.unit).c_str(),
                row.floor_name.c_str(), ratio > 0 ? ratio_text : "-", goal_text,
                met ? "yes" : "NO");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 2 && std::strcmp(argv[1], "--raw-floors") == 0) return RunRawFloors(argv[2]);
  if (argc > 8 && std::strcmp(argv[1], "--workstation") == 0) {
    return RunWorkstation(argv[2], argv[3], argv[4],
                          static_cast<uint16_t>(std::atoi(argv[5])), argv[6], argv[7],
                          std::strtoull(argv[8], nullptr, 10));
  }
  g_seconds = EnvNumber("ORV_NETWORK_BENCH_SECONDS", 1.5);
  const int rounds = static_cast<int>(EnvNumber("ORV_NETWORK_BENCH_ROUNDS", 3));
  // ORV_NETWORK_BENCH_ONLY=rates, chain or rollout runs only those rows.
  const char* only_text = std::getenv("ORV_NETWORK_BENCH_ONLY");
  const std::string only = only_text != nullptr ? only_text : "";
  const bool skip_rates = !only.empty() && only != "rates";
  const bool skip_chain = !only.empty() && only != "chain";
  const bool skip_rollout = std::getenv("ORV_NETWORK_BENCH_NO_ROLLOUT") != nullptr ||
                            (!only.empty() && only != "rollout");
  if (!Prepare()) {
    std::fprintf(stderr, "network_bench: the server or the raw loops did not start\n");
    if (g_raw) g_raw->Terminate();
    orv::bench::StopServerMachine(g_server, g_root);
    return 1;
  }
  const sockaddr_in one_trip = TcpAddress(kRawAddress, static_cast<uint16_t>(g_port + 1));
  const sockaddr_in copy = TcpAddress(kRawAddress, static_cast<uint16_t>(g_port + 2));
  auto check = [](const char* pipe) { return [pipe] { return CheckConnection(pipe); }; };

  std::vector<Row> rows = {
      {"CheckConnection, Unix socket, 1 requester", "req/s", 0, 0, "raw Unix socket loop",
       0.9},
      {"same, 16 requesters", "req/s", 0, 0, "raw Unix socket loop", 0.9},
      {"CheckConnection over TCP, 1 requester", "req/s", 0, 0,
       "raw TCP, same open handshake", 0.9},
      {"same, 16 requesters", "req/s", 0, 0, "raw TCP, one round trip", 0.8},
      {"one 4 x 128 MiB chain over TCP", "GiB/s", 0, 0, "raw copy, 32 KiB writes", 0.95},
      {"20 workstations start together, 64 MiB chain, TCP, MaxDownloads 1", "s", 0, 0,
       "nginx, 20 HTTP clients", 1.1, true},
      {"same, MaxDownloads 20", "s", 0, 0, "nginx, 20 HTTP clients", 1.1, true},
  };
  // Extra line: the TCP 16-requester rate beside the raw loop with the handshake.
  double tcp16_handshake_floor = 0;
  {
    char mib_text[32];
    std::snprintf(mib_text, sizeof mib_text, "%.0f",
                  static_cast<double>(g_chain_bytes) / kModules / (1 << 20));
    rows[4].figure = std::string("one 4 x ") + mib_text + " MiB chain over TCP";
    std::snprintf(mib_text, sizeof mib_text, "%.0f",
                  static_cast<double>(g_rollout_bytes) / (1 << 20));
    rows[5].figure = std::string("20 workstations start together, ") + mib_text +
                     " MiB chain, TCP, MaxDownloads 1";
  }

  Nginx nginx;
  const bool have_nginx = !skip_rollout && nginx.Start();
  if (!skip_rollout && !have_nginx)
    std::fprintf(stderr, "network_bench: nginx did not start; its floor is skipped\n");

  for (int round = 1; round <= rounds; ++round) {
    std::fprintf(stderr, "round %d: request rates\n", round);
    for (int requesters : {1, 16}) {
      if (skip_rates) break;
      Row& unix_row = rows[requesters == 1 ? 0 : 1];
      Row& tcp_row = rows[requesters == 1 ? 2 : 3];
      Keep(&unix_row.ours, RequestRate(requesters, check(kServerPipe)), false);
      Keep(&unix_row.floor, RequestRate(requesters, check(kRawPipe)), false);
      Keep(&tcp_row.ours, RequestRate(requesters, check(kServerRemotePipe)), false);
      const double handshake = RequestRate(requesters, check(kRawRemotePipe));
      const double trip = RequestRate(requesters, [&] { return OneTrip(one_trip); });
      Keep(&tcp_row.floor, requesters == 1 ? handshake : trip, false);
      if (requesters == 16) Keep(&tcp16_handshake_floor, handshake, false);
    }
    std::fprintf(stderr, "round %d: chain\n", round);
    if (!skip_chain) {
      const auto start = Clock::now();
      const uint64_t got = DownloadOverTcp("BENCHCLIENT", kChainSystem) == g_chain_bytes
                               ? g_chain_bytes
                               : 0;
      Keep(&rows[4].ours, got / SecondsSince(start) / (1 << 30), false);
      const auto raw_start = Clock::now();
      int fd = ConnectTcp(copy);
      const uint64_t raw_got = fd >= 0 ? ReceiveRawCopy(fd) : 0;  // closes fd
      Keep(&rows[4].floor,
           raw_got == g_chain_bytes ? raw_got / SecondsSince(raw_start) / (1 << 30) : 0,
           false);
    }
    if (skip_rollout) continue;
    std::fprintf(stderr, "round %d: rollout\n", round);
    for (uint32_t max_downloads : {1u, 20u}) {
      Row& row = rows[max_downloads == 1 ? 5 : 6];
      if (!StartServer(max_downloads, kRolloutSystem)) {
        std::fprintf(stderr, "network_bench: the server did not restart\n");
        break;
      }
      Keep(&row.ours, Rollout(round, max_downloads), true);
      if (have_nginx)
        Keep(&row.floor,
             Together(kWorkstations, [&](int) { return HttpGetChain(nginx.port); }),
             true);
    }
    StartServer(1, kChainSystem);
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].skipped = i < 4 ? skip_rates : i == 4 ? skip_chain : skip_rollout;
  }
  PrintTable(rows, rounds);
  if (tcp16_handshake_floor > 0 && rows[3].ours > 0) {
    std::printf(
        "\nTCP, 16 requesters, beside raw TCP with the same open handshake: "
        "%.1fk vs %.1fk req/s (%.2f)\n",
        rows[3].ours / 1000, tcp16_handshake_floor / 1000,
        rows[3].ours / tcp16_handshake_floor);
  }
  if (g_raw) {
    g_raw->Terminate();
    g_raw->Wait(10000);
  }
  orv::bench::StopServerMachine(g_server, g_root);
  return 0;
}
