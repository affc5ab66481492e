// What /proc tells of a running process: its threads, its memory, the
// files it has open. Plain functions; any thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/test.h"

namespace agent::testing {

struct ProcSample {
  int threads = 0;
  int64_t rss_kib = 0;
};

inline ProcSample SampleProc(pid_t pid) {
  ProcSample p;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(task.c_str())) {
    while (dirent* e = ::readdir(d)) p.threads += e->d_name[0] != '.';
    ::closedir(d);
  }
  std::string status = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at != std::string::npos) p.rss_kib = std::strtoll(status.c_str() + at + 6, nullptr, 10);
  return p;
}

// True when the process has the file at path open.
inline bool HasOpen(pid_t pid, const std::string& path) {
  struct stat want;
  if (::stat(path.c_str(), &want) != 0) return false;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && ::stat((fds + "/" + e->d_name).c_str(), &st) == 0 &&
          st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        found = true;
      }
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace agent::testing
