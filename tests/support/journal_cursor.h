// Journal cursors made to order: a real cursor with some of its members
// replaced, for the cursors a journal no longer knows (of another boot,
// past the newest entry, naming an entry that is gone).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace agent::testing {

// cursor ("s=ID;i=NUMBER;b=BOOT;m=...;t=TIME;x=...") with the members named
// in with replaced.
inline std::string RewriteCursor(const std::string& cursor, const std::map<std::string, std::string>& with) {
  std::string out;
  for (size_t at = 0; at < cursor.size();) {
    size_t end = cursor.find(';', at);
    if (end == std::string::npos) end = cursor.size();
    std::string member = cursor.substr(at, end - at);
    const std::string key = member.substr(0, member.find('='));
    if (auto it = with.find(key); it != with.end()) member = key + "=" + it->second;
    out += (out.empty() ? "" : ";") + member;
    at = end + 1;
  }
  return out;
}

// The cursor's hexadecimal member key, plus add, in hexadecimal.
inline std::string CursorMemberPlus(const std::string& cursor, const std::string& key, uint64_t add) {
  const size_t at = cursor.find(key + "=");
  const uint64_t value = at == std::string::npos ? 0 : std::stoull(cursor.substr(at + key.size() + 1), nullptr, 16);
  char hex[20];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(value + add));
  return hex;
}

// The cursor of the same place in another journal and boot.
inline std::string OtherBootCursor(const std::string& cursor) {
  const std::string other = "0123456789abcdef0123456789abcdef";
  return RewriteCursor(cursor, {{"s", other}, {"b", other}, {"x", "0123456789abcdef"}});
}

// A cursor a thousand entries and a day past cursor's.
inline std::string FutureCursor(const std::string& cursor) {
  return RewriteCursor(cursor, {{"i", CursorMemberPlus(cursor, "i", 1000)},
                                {"t", CursorMemberPlus(cursor, "t", 86400000000ull)}});
}

}  // namespace agent::testing
