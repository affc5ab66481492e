#include "agents/common/base/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace agent {

Status StartThread(std::string_view name, std::function<void()> body, std::thread* out) {
  try {
    *out = std::thread([name = std::string(name.substr(0, 15)), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return Status::FromErrno(e.code().value() > 0 ? e.code().value() : EAGAIN,
                             "starting thread " + std::string(name));
  } catch (const std::bad_alloc&) {
    return Status::FromErrno(ENOMEM, "starting thread " + std::string(name));
  }
  return Status();
}

WatchedThread::~WatchedThread() {
  if (thread_.joinable()) thread_.join();
}

Status WatchedThread::Start(std::string_view name, std::function<void()> body) {
  return StartThread(
      name,
      [this, body = std::move(body)] {
        body();
        MutexLock lock(&mu_);
        done_ = true;
        ended_.SignalAll();
      },
      &thread_);
}

bool WatchedThread::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    MutexLock lock(&mu_);
    while (!done_) {
      if (!ended_.WaitUntil(deadline) && !done_) return false;
    }
  }
  thread_.join();
  return true;
}

}  // namespace agent
