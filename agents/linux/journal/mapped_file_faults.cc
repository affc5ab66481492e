#include "agents/linux/journal/mapped_file_faults.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace agent {
namespace {

// Everything below runs in the signal handler: no allocation, no locks, no
// stdio; open, read, close, mmap, sigaction and raise are async-signal-safe,
// and std::from_chars touches nothing but its arguments.

std::atomic<uint64_t> faults{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler may touch only lock-free atomics");
// The file of the last fault, written by the handler before faults is
// raised, on the thread that faulted.
char faulted_file[PATH_MAX];
struct sigaction previous;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// sd-journal's files: "x.journal", and "x.journal~" for one journald found
// damaged and set aside; " (deleted)" once removed.
bool IsJournalFile(std::string_view path) {
  if (EndsWith(path, " (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
  return EndsWith(path, ".journal") || EndsWith(path, ".journal~");
}

// A hexadecimal number at the start of *s, taken off it.
bool ParseHex(std::string_view* s, uintptr_t* value) {
  const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), *value, 16);
  if (ec != std::errc()) return false;
  s->remove_prefix(static_cast<size_t>(end - s->data()));
  return true;
}

enum class Mapping { kOther, kJournalFile, kNotJournal };

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
Mapping Classify(std::string_view line, uintptr_t address) {
  uintptr_t start, end;
  if (!ParseHex(&line, &start) || line.empty() || line[0] != '-') return Mapping::kOther;
  line.remove_prefix(1);
  if (!ParseHex(&line, &end) || address < start || address >= end) return Mapping::kOther;
  for (int field = 0; field < 4; ++field) {  // the space, perms, offset, dev and inode
    const size_t space = line.find(' ', 1);
    if (space == std::string_view::npos) return Mapping::kNotJournal;
    line.remove_prefix(space);
  }
  const size_t path = line.find_first_not_of(' ', 1);
  if (path == std::string_view::npos) return Mapping::kNotJournal;
  line.remove_prefix(path);
  if (!IsJournalFile(line) || line.size() >= sizeof faulted_file) return Mapping::kNotJournal;
  std::memcpy(faulted_file, line.data(), line.size());
  faulted_file[line.size()] = '\0';
  return Mapping::kJournalFile;
}

bool InJournalFile(uintptr_t address) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  char line[PATH_MAX + 256];
  size_t length = 0;
  bool too_long = false;
  Mapping found = Mapping::kOther;
  while (found == Mapping::kOther) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && found == Mapping::kOther; ++i) {
      if (buffer[i] != '\n') {
        if (length < sizeof line) {
          line[length++] = buffer[i];
        } else {
          too_long = true;
        }
        continue;
      }
      if (!too_long) found = Classify(std::string_view(line, length), address);
      length = 0;
      too_long = false;
    }
  }
  ::close(fd);
  return found == Mapping::kJournalFile;
}

void OnBusError(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code == BUS_ADRERR && address != 0 && InJournalFile(address)) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(address & ~(page - 1));
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      faults.fetch_add(1, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  // Not ours: the action from before takes over. A fault repeats when the
  // handler returns; a SIGBUS that was sent is sent again.
  ::sigaction(SIGBUS, &previous, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
  errno = saved_errno;
}

}  // namespace

void InstallMappedFileFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous);
  });
}

uint64_t MappedFileFaults() { return faults.load(std::memory_order_acquire); }

std::string LastFaultedFile() { return faulted_file; }

}  // namespace agent
