/*
 * Each WatchEntry owns a watch thread, its end event, a finished flag and a phase; the base class
 * starts that thread, signals it to stop and tells when it may be joined. StopForJoin or
 * StopForShutdown sets the end event, finished turns true once the thread's work returns, and
 * CanJoin then allows the join. ThreadValue and EventValue turn the entry into numbers for a dump.
 */
#include "local/watch_entries.h"

#include <system_error>

#include "common/event_report.h"
#include "local/jp_text.h"

namespace orv::local {

WatchEntry::WatchEntry() = default;

// Joins any running thread, so the thread must have been told to stop before the entry is
// destroyed, or this blocks.
WatchEntry::~WatchEntry() {
  if (thread.joinable()) thread.join();
}

uint32_t WatchEntry::ThreadValue() const {
  if (!thread.joinable()) return 0;
  auto handle = const_cast<std::thread&>(thread).native_handle();
  // Cuts the native handle to 32 bits for the dump; without a thread the value is 0.
  return static_cast<uint32_t>(static_cast<uintptr_t>(handle));
}

uint32_t WatchEntry::EventValue() const {
  return end_event ? static_cast<uint32_t>(end_event->fd()) : 0;
}

void DumpWatchFields(DumpWriter& dump, const AgentLock& lock, const WatchEntry& entry) {
  dump.Hex(Sjis("サービス"), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lock)));
  dump.Hex(Sjis("監視スレッド"), entry.ThreadValue());
  dump.Hex(Sjis("終了イベント"), entry.EventValue());
}

bool WatchEntriesBase::StartThread(WatchEntry& entry, std::function<void()> work) {
  if (!entry.end_event) entry.end_event = platform::EndEvent::Create();
  if (!entry.end_event) return false;
  try {
    // The lambda holds a reference to entry, so the entry must outlive the thread; finished is set
    // only after work returns.
    entry.thread = std::thread([&entry, work = std::move(work)] {
      work();
      entry.finished.store(true);
    });
  } catch (const std::system_error& error) {
    platform::SetLastSystemError(platform::SystemErrorFromErrno(error.code().value()));
    return false;
  } catch (const std::bad_alloc&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
  return true;
}

bool WatchEntriesBase::StopForJoin(WatchEntry& entry) {
  // Joining from the watch thread itself could never finish, so it is refused.
  if (entry.thread.get_id() == std::this_thread::get_id()) return false;
  if (entry.Move(kWatching, kStopped) || entry.phase.load() == kStopped) {
    if (entry.end_event) entry.end_event->Set();
    return true;
  }
  return false;  // handing over: its thread waits for the lock the caller holds
}

// Unlike StopForJoin, this sets the end event even when the phase could not move to kStopped.
void WatchEntriesBase::StopForShutdown(WatchEntry& entry) {
  entry.Move(kWatching, kStopped);
  if (entry.end_event) entry.end_event->Set();
}

bool WatchEntriesBase::CanJoin(const WatchEntry& entry) {
  return entry.finished.load() && entry.thread.get_id() != std::this_thread::get_id();
}

}  // namespace orv::local
