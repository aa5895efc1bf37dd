// The monitor's versions page with 2,000 workstations of 20 systems each, registered
// at the real server: one refresh of the monitor (fetch through the client library,
// columns, rows, the repeated sort and the scroll position) beside the library's two
// list calls alone, and the memory the filled table takes above an empty monitor.
// Runs offscreen.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "common/frame.h"
#include "monitor/common_version_page.h"
#include "monitor/core/command_line.h"
#include "monitor/core/monitor_data.h"
#include "monitor/core/profile.h"
#include "monitor/core/utl_library.h"
#include "monitor/main_window.h"
#include "platform/pipe.h"

namespace {

constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_MONBENCH";
constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
constexpr int kWorkstations = 2000;
constexpr int kSystems = 20;

std::string g_root;
std::unique_ptr<orv::platform::Process> g_server;
orv::monitor::CUtlLibrary* g_library = nullptr;
orv::monitor::COrvallineMonitorDlg* g_window = nullptr;

bool Send(uint32_t code, const std::string& client, const std::string& fields) {
  orv::FrameBuffer buffer(orv::kFrameCapacity);
  orv::RequestHead head;
  head.code = code;
  head.client_name = client;
  head.AppendTo(&buffer);
  if (!fields.empty()) buffer.Append(fields.data(), static_cast<uint32_t>(fields.size()));
  uint32_t error = 0;
  return orv::RoundTrip(kServerPipe, &buffer, &error);
}

// Workstations WS-0000 ... with systems ENGINEERING-SYSTEM-0 ... at versions that
// differ from one workstation to the next, as the server's own requests register them.
bool RegisterWorkstations() {
  for (int client = 0; client < kWorkstations; ++client) {
    char name[16];
    std::snprintf(name, sizeof name, "WS-%04d", client);
    orv::FrameBuffer buffer(orv::kFrameCapacity);
    orv::RequestHead head;
    head.code = 2002;
    head.client_name = name;
    head.AppendTo(&buffer);
    uint32_t error = 0;
    if (!orv::RoundTrip(kServerPipe, &buffer, &error)) return false;
    buffer.Rewind();
    head.code = 2010;
    head.AppendTo(&buffer);
    buffer.AppendU32(kSystems);
    for (int system = 0; system < kSystems; ++system) {
      buffer.AppendField("ENGINEERING-SYSTEM-" + std::to_string(system), 64);
      buffer.AppendU32(0x00030000u + static_cast<uint32_t>((client + system) % 12));
      buffer.AppendU32(static_cast<uint32_t>(client % 7));
      const uint8_t style[4] = {3, 4, 0, 0};  // notation, division, reserved
      buffer.Append(style, sizeof style);
    }
    if (!orv::RoundTrip(kServerPipe, &buffer, &error)) return false;
  }
  return true;
}

// One refresh of the monitor: fetch through the library and every page rebuilt. The
// versions page is sorted by its second column, descending, and scrolled to row 1500.
void BM_MonitorRefresh(benchmark::State& state) {
  auto* page = static_cast<orv::monitor::CCommonVersionPage*>(
      g_window->Page(orv::monitor::kVersionPageId));
  page->table()->SortByColumn(1);
  page->table()->SortByColumn(1);
  page->table()->ScrollToRow(1500);
  for (auto _ : state) {
    g_window->RefreshAll();
  }
  state.counters["rows"] = page->table()->model()->rowCount();
  state.counters["columns"] = page->table()->model()->columnCount();
  state.counters["top_row"] = page->table()->TopIndex();
}
BENCHMARK(BM_MonitorRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The versions page alone (data already fetched).
void BM_VersionPageRefresh(benchmark::State& state) {
  auto* page = g_window->Page(orv::monitor::kVersionPageId);
  for (auto _ : state) page->RefreshPage();
}
BENCHMARK(BM_VersionPageRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's two list calls alone: the client list, then each client's systems.
void BM_LibraryListCalls(benchmark::State& state) {
  for (auto _ : state) {
    int32_t count = 0;
    ClientListElement* clients = nullptr;
    if (g_library->ZUNQ_ServerGetClientList(&count, &clients) != 0) {
      state.SkipWithError("client list failed");
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      int32_t systems = 0;
      ApsysVersionRecord* records = nullptr;
      g_library->ZUNQ_ServerGetClientApsysList(clients[i].name, &systems, &records);
      free(records);
    }
    free(clients);
  }
}
BENCHMARK(BM_LibraryListCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

bool StartServer() {
  const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
  g_root =
      orv::bench::PrepareServerMachine("orv-monitor-bench", ORV_BUILD_DIR "/", "MONBENCH",
                                       port, "127.0.0.4", "MONBENCHALIAS");
  if (g_root.empty()) return false;
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  g_server = orv::platform::StartProgram(kServerProgram);
  for (int i = 0; i < 500 && g_server; ++i) {
    if (Send(2002, "PROBE", "")) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  if (!StartServer()) {
    std::fprintf(stderr, "the server did not start\n");
    orv::bench::StopServerMachine(g_server, g_root);
    return 1;
  }
  int status = 1;
  {
    QApplication application(argc, argv);
    orv::monitor::CUtlLibrary library;
    if (!library.BindPath(ORV_BUILD_DIR "/lib/libOrvallineUtl.so")) {
      std::fprintf(stderr, "cannot bind the library: %s\n", library.BindError().c_str());
    } else {
      g_library = &library;
      orv::monitor::MonitorProfile profile;
      // An empty monitor first (the probe's workstation only), then the population.
      malloc_trim(0);
      const size_t heap_empty_before = mallinfo2().uordblks;
      auto window = std::make_unique<orv::monitor::COrvallineMonitorDlg>(
          orv::monitor::MonitorMode::kServer, &library, &profile);
      window->resize(900, 600);
      window->Initialize();
      window->show();
      QApplication::processEvents();
      const size_t heap_empty = mallinfo2().uordblks;
      const double rss_empty = orv::bench::ProcessStatusValue(getpid(), "VmRSS");
      if (!RegisterWorkstations()) {
        std::fprintf(stderr, "registering the workstations failed\n");
      } else {
        window->RefreshAll();
        QApplication::processEvents();
        const size_t heap_full = mallinfo2().uordblks;
        const double rss_full = orv::bench::ProcessStatusValue(getpid(), "VmRSS");
        std::printf(
            "empty monitor heap: %.1f MiB; the table of %d x %d adds %.1f MiB of heap "
            "and %.1f MiB resident\n",
            (heap_empty - heap_empty_before) / 1048576.0, kWorkstations, kSystems,
            (static_cast<double>(heap_full) - static_cast<double>(heap_empty)) /
                1048576.0,
            (rss_full - rss_empty) / 1024.0);
        g_window = window.get();
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
      }
      window.reset();
    }
  }
  benchmark::Shutdown();
  orv::bench::StopServerMachine(g_server, g_root);
  return status;
}
