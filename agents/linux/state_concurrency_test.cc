#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agents/common/json.h"
#include "agents/linux/state.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

// Two collectors change their own field and save the whole record while a
// reader keeps loading the file: every file it sees must be exactly what one
// save wrote, no save goes back to an older record, and the last save
// carries both newest values.
TEST(SharedStateConcurrency, SavesFromTwoThreadsNeverTearTheFile) {
  char tmpl[] = "/tmp/state_concurrency.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/state.json";
  constexpr int kSaves = 150;

  SharedState shared(path, state{});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader's own.
  int reads = 0, went_back = 0, last_cursor = 0;
  int64_t last_offset = -1;
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      // Every prefix of a saved record lacks its closing brace, so a torn
      // file never parses.
      JsonValue doc;
      if (!ParseJson(ss.str(), &doc).ok() || !doc.is_object()) {
        torn.fetch_add(1);
        continue;
      }
      ++reads;
      // A later save never writes an older record.
      for (const JsonValue::Member& m : doc.as_object()) {
        int64_t offset;
        if (m.first == "auditd_offset" && m.second.as_int64(&offset)) {
          if (offset < last_offset) ++went_back;
          last_offset = offset;
        }
        if (m.first == "journald_cursor") {
          int n = std::stoi(m.second.as_string().substr(2));
          if (n < last_cursor) ++went_back;
          last_cursor = n;
        }
      }
    }
  });
  std::thread journal([&] {
    for (int i = 1; i <= kSaves; ++i) {
      shared.SetJournaldCursor("s=" + std::to_string(i) + ";i=\"x\"");
      shared.Save();
    }
  });
  std::thread audit([&] {
    for (int i = 1; i <= kSaves; ++i) {
      shared.SetAuditdOffset(i * 1000);
      shared.Save();
    }
  });
  journal.join();
  audit.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(went_back, 0);
  state last = loadState(path);
  EXPECT_EQ(last.JournaldCursor, "s=" + std::to_string(kSaves) + ";i=\"x\"");
  EXPECT_EQ(last.AuditdOffset, kSaves * 1000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent
