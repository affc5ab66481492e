// -version, run as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "tests/support/agent_process.h"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// The version this build should report: the project's, as CMake declares
// it, and the commit when the sources are a git checkout (not a tarball).
std::string ExpectedVersion() {
  std::smatch m;
  std::string cmake = ReadFileOrEmpty(std::string(AGENT_SOURCE_DIR) + "/CMakeLists.txt");
  if (!std::regex_search(cmake, m, std::regex(R"(project\(linux-agent VERSION ([0-9.]+))"))) {
    ADD_FAILURE() << "no project version in CMakeLists.txt";
    return "";
  }
  std::string version = m[1].str();
  if (std::filesystem::exists(std::string(AGENT_SOURCE_DIR) + "/.git")) {
    std::string commit = Output({"git", "-C", AGENT_SOURCE_DIR, "rev-parse", "--short", "HEAD"});
    EXPECT_NE(commit, "");
    version += " (" + commit.substr(0, commit.find('\n')) + ")";
  }
  return version;
}

TEST(VersionTest, PrintsTheProjectVersionAndTheCommitAndExitsZero) {
  const std::string want = "linux-agent " + ExpectedVersion() + "\n";
  const std::vector<std::string> cases[] = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      // Nothing else is read or checked: not the configuration, nor the server.
      {"-config", "missing.json", "-version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(dir, args, &out, &err)), 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(err, "");
  }
}

TEST(VersionTest, IsListedInTheUsage) {
  TempDir dir;
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-help"}, &out, &err)), 0);
  EXPECT_THAT(err, HasSubstr("\n  -version\n    \tprint the version and exit\n"));
}

}  // namespace
}  // namespace agent::testing
