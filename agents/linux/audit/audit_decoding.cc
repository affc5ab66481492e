/*
 * Turns the encoded values of audit records back into bytes, argument lists and socket addresses.
 * DecodeHex underlies the other decoders: when it refuses a text, arguments and command lines keep
 * the text as written, while a socket address is reported as failed. Nothing is kept between
 * calls; the arguments of an EXECVE event gather in the caller's vector, so its records must be
 * passed in order.
 */
#include "agents/linux/audit/audit_decoding.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace agent {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value as the kernel writes an argument: between double quotes, or hex.
std::string_view ValueAt(std::string_view line, size_t i, bool* quoted) {
  *quoted = i < line.size() && line[i] == '"';
  if (*quoted) {
    // Without a closing quote the value runs to the end of the line; the length stays in range
    // even when the opening quote is the last byte.
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) close = line.size();
    return line.substr(i + 1, close - i - 1);
  }
  size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\n' && line[end] != kTranslationsSeparator) ++end;
  return line.substr(i, end - i);
}

// The fields the daemon's interpretation tables take for escaped texts.
constexpr std::string_view kEncodedFields[] = {
    "acct",        "apparmor",    "cgroup",      "cmd",      "comm",     "cwd",       "data",
    "denied_mask", "device",      "dir",         "exe",      "file",     "grp",       "info",
    "key",         "name",        "new-chardev", "new-disk", "new-fs",   "new-net",   "new-rng",
    "new_group",   "ocomm",       "old-chardev", "old-disk", "old-fs",   "old-net",   "old-rng",
    "operation",   "path",        "profile",     "requested_mask", "root_dir", "sw", "vm",
    "vm-ctx",      "watch",
};

// Reads the first and last byte, so name must not be empty. For "key": 3 * 131 + 107 * 31 + 121 =
// 3831, and 3831 & 255 = slot 247.
constexpr size_t EncodedSlot(std::string_view name) {
  return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 31 +
          static_cast<unsigned char>(name[name.size() - 1])) &
         255;
}

}  // namespace

bool IsEncodedField(std::string_view name) {
  // Asked of every field of every record: an open-addressed table of 256
  // slots, nearly always one probe.
  static constexpr auto kTable = [] {
    std::array<std::string_view, 256> t{};
    for (std::string_view n : kEncodedFields) {
      // A taken slot sends the name on to the next free one, wrapping at 255. The names are far
      // fewer than the slots, so this search and the lookup both meet an empty slot and end.
      size_t i = EncodedSlot(n);
      while (!t[i].empty()) i = (i + 1) & 255;
      t[i] = n;
    }
    return t;
  }();
  if (name.empty()) return false;
  for (size_t i = EncodedSlot(name); !kTable[i].empty(); i = (i + 1) & 255) {
    if (kTable[i] == name) return true;
  }
  return false;
}

bool DecodeHex(std::string_view text, std::string* out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out->resize(text.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

void AppendExecveArgs(std::string_view line, std::vector<std::string>* args) {
  std::string decoded;
  for (size_t i = 0; i < line.size(); ++i) {
    // An argument's name starts a word: aN=, aN[k]=, aN_len=.
    if (line[i] != 'a' || (i > 0 && line[i - 1] != ' ') || i + 1 >= line.size() || !IsDigit(line[i + 1])) {
      continue;
    }
    size_t j = i + 1;
    size_t n = 0;
    while (j < line.size() && IsDigit(line[j])) n = n * 10 + static_cast<size_t>(line[j++] - '0');
    // A piece such as a1[0]= is skipped to its ']' and goes to argument 1. The index in the
    // brackets is not read, so pieces must come in order.
    if (j < line.size() && line[j] == '[') {
      j = line.find(']', j);
      if (j == std::string_view::npos) return;
      ++j;
    } else if (j >= line.size() || line[j] != '=') {
      continue;  // aN_len
    }
    if (j >= line.size() || line[j] != '=') continue;
    // Arguments are numbered from 0 and at most a few hundred thousand.
    if (n > (1u << 20)) continue;
    bool quoted;
    std::string_view value = ValueAt(line, j + 1, &quoted);
    // Grows but never shrinks: text from an earlier record stays and is appended to. Numbers
    // passed over leave empty strings, so a2 alone makes three entries.
    if (args->size() <= n) args->resize(n + 1);
    if (!quoted && DecodeHex(value, &decoded)) {
      (*args)[n] += decoded;
    } else {
      (*args)[n] += value;
    }
    i = j;
  }
}

std::vector<std::string> ProctitleArgv(std::string_view value, bool quoted) {
  std::string decoded;
  // The quoted flag must be heeded before decoding: a program titled "cafe" is also four
  // hexadecimal digits.
  if (quoted || !DecodeHex(value, &decoded)) return {std::string(value)};
  std::vector<std::string> argv;
  // "ls\0-la\0" is 7 bytes: start 0 gives "ls", start 3 gives "-la", and start 7 meets the end and
  // stops. Without the last NUL, start becomes 7 past a size of 6 and the loop ends by itself. Two
  // NULs in a row give an empty argument.
  for (size_t start = 0; start <= decoded.size();) {
    size_t nul = decoded.find('\0', start);
    if (nul == std::string::npos) nul = decoded.size();
    if (nul == decoded.size() && start == nul && !argv.empty()) break;  // the NUL that ends the last
    argv.emplace_back(decoded, start, nul - start);
    start = nul + 1;
  }
  return argv;
}

bool DecodeSocketAddress(std::string_view saddr, SocketAddress* out) {
  std::string b;
  if (!DecodeHex(saddr, &b) || b.size() < 2) return false;
  const auto u8 = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  const unsigned family = u8(0) | u8(1) << 8;  // the host's byte order, little-endian here
  *out = SocketAddress();
  char text[INET6_ADDRSTRLEN];
  switch (family) {
    case AF_INET:
      if (b.size() < 8 || inet_ntop(AF_INET, b.data() + 4, text, sizeof(text)) == nullptr) return false;
      out->family = "inet";
      out->addr = text;
      // The port is in network byte order whatever the host's: bytes 0x01 0xBB give 256 + 187 =
      // 443. Unsigned bytes keep 0xBB from turning negative.
      out->port = std::to_string(u8(2) << 8 | u8(3));
      return true;
    case AF_INET6:
      // Port in bytes 2 and 3, flow information in 4 to 7, address in 8 to 23, hence at least 24
      // bytes; the scope id behind them is not needed.
      if (b.size() < 24 || inet_ntop(AF_INET6, b.data() + 8, text, sizeof(text)) == nullptr) return false;
      out->family = "inet6";
      out->addr = text;
      out->port = std::to_string(u8(2) << 8 | u8(3));
      return true;
    case AF_UNIX: {
      out->family = "local";
      std::string_view path = std::string_view(b).substr(2);
      if (!path.empty() && path[0] == '\0') {
        // Abstract: named by all its bytes, which the kernel pads with NULs.
        out->path.push_back('@');
        // For "\0abc\0\0" the last byte that is not NUL is at index 3, which is also the number of
        // bytes to take from index 1: "abc", written "@abc".
        out->path.append(path.substr(1, path.find_last_not_of('\0')));
      } else {
        out->path = std::string(path.substr(0, path.find('\0')));
      }
      return true;
    }
    case AF_NETLINK:
      out->family = "netlink";
      return true;
    default:
      // A family not handled above is no failure: its number is the answer, with the other parts
      // empty.
      out->family = std::to_string(family);
      return true;
  }
}

}  // namespace agent
