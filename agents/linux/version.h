// The version the agent reports (-version, the check's first line): the
// project's version, then " (<short commit>)" when it was built from a git
// checkout, for instance "0.1.0 (11e1b09)"; the version alone when built from
// a tree without git. Generated at every build (cmake/AgentVersion.cmake), so
// it names the commit the binary was built from.
#pragma once

namespace agent {

extern const char kAgentVersion[];
// Its two parts, as the metrics' build_info labels them: "0.1.0" and
// "11e1b09" (empty when built from a tree without git).
extern const char kAgentVersionNumber[];
extern const char kAgentCommit[];

}  // namespace agent
