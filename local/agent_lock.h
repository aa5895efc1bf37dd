// AgentLock: the one lock of the agent's state. The request loop holds it while it
// serves one connection; process watch threads and download threads take it to hand
// over their results. Nothing else takes it, and its holders take no other lock than
// the never-waiting file guards.
#ifndef ORVALLINE_LOCAL_AGENT_LOCK_H_
#define ORVALLINE_LOCAL_AGENT_LOCK_H_

#include <memory>
#include <mutex>

namespace orv::local {

// The process-wide lock of the agent's state. At most one exists per process.
class AgentLock {
 public:
  // nullptr when an AgentLock exists already.
  static std::unique_ptr<AgentLock> Create();
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  AgentLock() = default;
  std::mutex mutex_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_LOCK_H_
