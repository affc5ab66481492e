// Starting threads without exceptions, and joining them with a deadline.
//
// std::thread throws when the system refuses a new thread (too many threads
// under pids.max, no address space left for its stack under ulimit -v);
// uncaught, that ends the process with a core dump. The agent starts its
// threads through StartThread or WatchedThread::Start, so the caller
// decides: a fatal start-up error, or a line in the log.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "agents/common/base/mutex.h"
#include "agents/common/base/status.h"

namespace agent {

// On success *out runs body in a thread called name (at most 15 bytes: what
// ps -L and top -H show, and the shutdown's tests look for). A failure reads
// "starting thread <name>: Resource temporarily unavailable".
Status StartThread(std::string_view name, std::function<void()> body, std::thread* out);

// A thread whose end can be waited for with a deadline: a thread cannot be
// joined with a time-out, but it can say that its body has returned, after
// which joining it takes no time. The destructor joins the thread, waiting
// for it if need be; an owner that must not wait ends the process instead.
// One owning thread calls Start and JoinUntil.
class WatchedThread {
 public:
  WatchedThread() = default;
  ~WatchedThread();
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  Status Start(std::string_view name, std::function<void()> body);
  // True once the body has returned (or when nothing was started); the
  // thread is then joined. False when the deadline passed first.
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);

 private:
  Mutex mu_;
  CondVar ended_{&mu_};
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace agent
