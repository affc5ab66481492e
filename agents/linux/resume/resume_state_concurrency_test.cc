// The resume state's owner with its sources on threads of their own, as
// delivery threads report to it, and a reader of the file beside them.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agents/common/base/json.h"
#include "agents/linux/resume/resume_state.h"
#include "gtest/gtest.h"
#include "tests/support/fake_env.h"

namespace agent {
namespace {

// Both sources move their positions as fast as they can while the saver
// writes and a reader keeps loading the file: every file the reader sees is
// exactly what one save wrote, no save goes back to an older record, and
// after Finish the file holds both last positions.
TEST(ResumeStateConcurrency, SavesFollowTwoSourcesWithoutTearingOrGoingBack) {
  char tmpl[] = "/tmp/resume_state_concurrency.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/state.json";
  constexpr int kMoves = 20000;

  // The journal's source moves the saver's clock on as it goes, so that
  // the saver writes again and again while the positions move.
  testing::FakeEnv env;
  ResumeState resume(&env, path, state{});
  ASSERT_TRUE(resume.Start().ok());
  std::atomic<bool> done{false};
  // The reader's own.
  int reads = 0, torn = 0, went_back = 0, last_cursor = 0;
  int64_t last_offset = -1;
  // The reader goes on until it has seen one whole file, so that a machine
  // that runs it late still checks something.
  std::thread reader([&] {
    while (!done.load() || reads == 0) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      // Every prefix of a saved record lacks its closing brace, so a torn
      // file never parses.
      JsonValue doc;
      if (!ParseJson(ss.str(), &doc).ok() || !doc.is_object()) {
        ++torn;
        continue;
      }
      ++reads;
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
    for (int i = 1; i <= kMoves; ++i) {
      resume.journal()->Accepted("s=" + std::to_string(i) + ";i=\"x\"");
      if (i % 100 == 0) env.Advance(std::chrono::seconds(1));
    }
  });
  std::thread audit([&] {
    for (int i = 1; i <= kMoves; ++i) resume.audit()->Accepted(AuditdPosition{i * 1000});
  });
  journal.join();
  audit.join();
  resume.Finish();
  done.store(true);
  reader.join();

  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(went_back, 0);
  EXPECT_EQ(loadState(path), (state{"s=" + std::to_string(kMoves) + ";i=\"x\"", int64_t{kMoves} * 1000}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent
