/*
 * Turns messages into stamped, escaped lines and hands them to standard output. Logf and Fatalf
 * expand their arguments through VFormat and pass the text on to Log and Fatal; Log has
 * FormatLogLine build the complete line, with EscapeControls applied to the message, and WriteLine
 * then holds g_write_mu for the output alone. FatalOutOfMemory takes the same lock but goes around
 * the string-building path, since that allocates. FormatDuration stands apart and touches neither
 * the lock nor the output.
 */
#include "agents/common/base/logger.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "agents/common/base/file.h"
#include "agents/common/base/mutex.h"

namespace agent {
namespace {

// Held for each line's write, so that lines from different threads never mix.
Mutex g_write_mu;

void WriteLine(const std::string& line) {
  MutexLock lock(&g_write_mu);
  // A failing standard output leaves nowhere to report it.
  (void)WriteAll(STDOUT_FILENO, line);
}

std::string VFormat(const char* format, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays fresh for the
  // second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  // n leaves out the closing NUL: a text of 511 bytes still fits in small, one of 512 takes the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, because bytes from 0x80 up are negative where char is signed and would then count
    // as below 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High half first: 0x1b gives 1, then b.
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

std::string FormatLogLine(std::time_t when, std::string_view message) {
  struct tm tm;
  localtime_r(&when, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  // Must come before the escaping, which would turn the final line feed into a visible \n. Only
  // one is dropped; a second one before it is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append(EscapeControls(message));
  line.push_back('\n');
  return line;
}

// The time is taken before the lock, so lines of different threads may come out slightly out of
// time order.
void Log(std::string_view message) { WriteLine(FormatLogLine(std::time(nullptr), message)); }

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Log(msg);
}

void Fatal(std::string_view message) {
  Log(message);
  // The line is already written (unbuffered); skip every destructor and
  // the other threads.
  ::_exit(1);
}

void FatalOutOfMemory() {
  const std::time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // A stack buffer, as a std::string here could ask for memory again; the line takes 34 bytes with
  // a four-digit year.
  char line[64];
  int n = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d out of memory\n", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  {
    MutexLock lock(&g_write_mu);
    (void)WriteAll(STDOUT_FILENO, std::string_view(line, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ::_exit(1);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Fatal(msg);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string out;
  if (d < nanoseconds::zero()) {
    out = "-";
    d = -d;
  }
  // 3723 s gives h = 1, m = 62 % 60 = 2 and s = 3, so "1h2m3s". With hours present the minutes are
  // written even when zero: "1h0m0s".
  long long total = duration_cast<seconds>(d).count();
  long long frac = (d - seconds(total)).count();
  long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh%lldm", h, m);
    out += buf;
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm", m);
    out += buf;
  }
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%llds", s);
  } else {
    // Sub-second parts never occur in the agent's own messages; keep them
    // readable anyway.
    std::snprintf(buf, sizeof buf, "%lld.%09llds", s, frac);
    // 500 ms is "0.500000000s" here; the loop erases the zeros before the final s and leaves
    // "0.5s". It stops at a digit other than zero, which exists because frac is not 0.
    std::string t = buf;
    while (t.size() > 2 && t[t.size() - 2] == '0') t.erase(t.size() - 2, 1);
    out += t;
    return out;
  }
  out += buf;
  return out;
}

}  // namespace agent
