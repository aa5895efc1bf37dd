// Pieces the benchmark programs share: the raw Unix-socket floor that request round
// trips are measured against, values of /proc/PID/status, a reporter that keeps the
// mean time of every benchmark, and a temporary machine root for the real server.
//
// Header only; every benchmark program is a single file that includes it once.
#ifndef ORVALLINE_BENCH_BENCH_SUPPORT_H_
#define ORVALLINE_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace orv::bench {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
inline bool ReadExactly(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The floor of a local request: a Unix-socket server on a thread of its own that, for
// each connection, reads a request of a fixed size, answers with a reply of a fixed
// size (zeros) and closes, taking the sizes turn by turn from `exchanges`. RoundTrip
// is the client side of one exchange. Construct, use and destroy it on one thread;
// the destructor stops the serving thread and removes the socket.
class RawSocketFloor {
 public:
  struct Exchange {
    size_t request;
    size_t reply;
  };

  // With `echo_process_id` the reply carries bytes 4..7 of the request at the same
  // place, as a local request's reply carries the process id of its head.
  RawSocketFloor(std::string path, std::vector<Exchange> exchanges,
                 bool echo_process_id = false)
      : path_(std::move(path)), exchanges_(std::move(exchanges)) {
    for (const Exchange& exchange : exchanges_) {
      buffer_size_ = std::max({buffer_size_, exchange.request, exchange.reply});
    }
    request_.resize(buffer_size_);
    reply_.resize(buffer_size_);
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path_.c_str(), sizeof(address_.sun_path) - 1);
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || exchanges_.empty() ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0) {
      return;
    }
    serving_ = std::thread([this, echo_process_id] { Serve(echo_process_id); });
  }

  ~RawSocketFloor() {
    if (serving_.joinable()) {
      stop_ = true;
      int wake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)!connect(wake, reinterpret_cast<sockaddr*>(&address_), sizeof(address_));
      close(wake);
      serving_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    unlink(path_.c_str());
  }
  RawSocketFloor(const RawSocketFloor&) = delete;
  RawSocketFloor& operator=(const RawSocketFloor&) = delete;

  // False when the server could not listen.
  bool ok() const { return serving_.joinable(); }

  // Connects, sends `exchange.request` bytes, reads `exchange.reply` bytes, closes.
  // `exchange` is one of those given to the constructor.
  bool RoundTrip(const Exchange& exchange) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool done =
        connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) == 0 &&
        send(fd, request_.data(), exchange.request, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(exchange.request) &&
        ReadExactly(fd, reply_.data(), exchange.reply);
    close(fd);
    benchmark::DoNotOptimize(reply_.data());
    return done;
  }

 private:
  void Serve(bool echo_process_id) {
    std::vector<char> request(buffer_size_);
    std::vector<char> reply(buffer_size_);
    for (size_t turn = 0; !stop_.load(); ++turn) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      const Exchange& exchange = exchanges_[turn % exchanges_.size()];
      if (ReadExactly(fd, request.data(), exchange.request)) {
        if (echo_process_id && exchange.request >= 8 && exchange.reply >= 8) {
          std::memcpy(reply.data() + 4, request.data() + 4, 4);
        }
        (void)!send(fd, reply.data(), exchange.reply, MSG_NOSIGNAL);
      }
      close(fd);
    }
  }

  std::string path_;
  std::vector<Exchange> exchanges_;
  size_t buffer_size_ = 0;
  sockaddr_un address_{};
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  std::vector<char> request_;  // client side
  std::vector<char> reply_;
};

// A number of /proc/PID/status ("VmRSS" and "VmHWM" in KiB, "Threads"); 0 when the
// process or the key is not there.
inline double ProcessStatusValue(uint32_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

// True when standard output is a terminal that shows colours.
inline bool ColourTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) != 0 && term != nullptr &&
         std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
}

// Console output (coloured only on a terminal) plus the mean real time per iteration
// and the counters of every benchmark that ran without an error, by benchmark name.
class MeanTimeReporter : public benchmark::ConsoleReporter {
 public:
  MeanTimeReporter() : ConsoleReporter(ColourTerminal() ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
        for (const auto& [name, counter] : run.counters)
          counters[run.benchmark_name()][name] = counter.value;
      }
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, std::map<std::string, double>> counters;
};

// Prints "<what>: <value> (goal <= 1.15): met" (or ">=", or "NOT met"); returns
// whether the goal was met.
inline bool ReportGoal(const std::string& what, double value, bool at_most, double goal) {
  const bool met = at_most ? value <= goal : value >= goal;
  std::printf("%s: %.3f (goal %s %.2f): %s\n", what.c_str(), value,
              at_most ? "<=" : ">=", goal, met ? "met" : "NOT met");
  return met;
}

// A new temporary machine root "/tmp/<prefix>-XXXXXX" (set as ORVALLINE_ROOT) for
// the real server program installed in `install_folder` (the build folder): computer
// `computer_name`, data below the root, the pipe network on `port` bound to
// `bind_address`, which LMHOSTS knows as `alias`. Empty when the folder cannot be
// made.
inline std::string PrepareServerMachine(const std::string& prefix,
                                        const std::string& install_folder,
                                        const std::string& computer_name, uint16_t port,
                                        const std::string& bind_address,
                                        const std::string& alias) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  const std::string root = pattern;
  setenv("ORVALLINE_ROOT", root.c_str(), 1);
  namespace p = orv::platform;
  p::RegistrySetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                     "ComputerName", computer_name);
  p::RegistrySetText(orv::kServerRegistryKey, "InstallDir", install_folder);
  p::RegistrySetText(orv::kServerRegistryKey, "DataDir", root + "/data");
  p::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", port);
  p::RegistrySetText("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", bind_address);
  std::filesystem::create_directories(root + "/etc");
  std::ofstream(root + "/etc/lmhosts") << bind_address << " " << alias << "\n";
  return root;
}

// Ends `server` when it runs and removes the machine root `root` (if any).
inline void StopServerMachine(std::unique_ptr<orv::platform::Process>& server,
                              const std::string& root) {
  if (server) {
    server->Terminate();
    server->Wait(10000);
  }
  server.reset();
  if (!root.empty()) std::filesystem::remove_all(root);
}

}  // namespace orv::bench

#endif  // ORVALLINE_BENCH_BENCH_SUPPORT_H_
