// LinuxConfig and loadConfig: the agent's configuration file.
//
// The file is one JSON object with thirty-five top-level keys. Keys match their
// fields without regard to letter case (Unicode simple folding); unknown
// keys are ignored; the last duplicate wins; null leaves a field unset.
// Kinds are strict: strings for texts, true/false for flags, integer
// literals within 64 signed bits for numbers. Only a regular file of at most
// 1 MiB is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/config.h"
#include "agents/common/base/status.h"
#include "agents/linux/journal/journal_selection.h"

namespace agent {

struct LinuxConfig : Config {
  bool EnableJournald = false;
  bool EnableAuditd = false;
  std::string AuditdLogPath;
  // How the journal is read: kJournalctl (the default) or kNative.
  std::string JournalReader;
  // Where the metrics are served ("host:port"); empty: nowhere.
  std::string MetricsAddress;
  // What an audit event is: kRecords (the default), one line; or kEvents,
  // the records of one audit event together.
  std::string AuditdFormat;
  // Heartbeats carry the agent's version and health (health.h) besides
  // agent.id and agent.os.
  bool HeartbeatHealth = false;
  // Audit records left out by their type; audit events (in the records
  // format, their lines) left out by their key or their executable.
  std::vector<std::string> AuditdExcludeTypes;
  std::vector<std::string> AuditdExcludeKeys;
  std::vector<std::string> AuditdExcludeExecutables;
  // Members left out of every event of both sources; never the agent's own.
  std::vector<std::string> ExcludeFields;
  // "@timestamp" is the record's own time (the journal entry's, the audit
  // record's) rather than the moment its event was made.
  bool TimestampFromRecord = false;
  // Which journal entries are shipped (journal_units, journal_identifiers,
  // journal_priority, journal_include_matches, journal_exclude_matches,
  // journal_namespace); empty: all of the default namespace.
  JournalSelection Journal;
};

// The values of journal_reader: journalctl's JSON output, or the journal
// files read in place through sd-journal.
inline constexpr char kJournalctl[] = "journalctl";
inline constexpr char kNative[] = "native";

// The values of auditd_format.
inline constexpr char kRecords[] = "records";
inline constexpr char kEvents[] = "events";

// Bounds on each list of the configuration: its items, and the bytes of
// one (an executable's path may take as many as a path can).
inline constexpr size_t kMaxListItems = 256;
inline constexpr size_t kMaxListItemBytes = 1024;
inline constexpr size_t kMaxPathBytes = 4096;

// Largest batch_size accepted: its queue holds four times as many events.
inline constexpr int64_t kMaxBatchSize = 1'000'000;
// Largest interval accepted, in seconds (one year): far beyond any useful
// setting, far below where a nanosecond count overflows.
inline constexpr int64_t kMaxIntervalSecs = 365LL * 24 * 3600;
// Largest buffer_max_bytes accepted (1 TiB): beyond any host, far below
// where sums of sizes could overflow. batch_max_bytes may not exceed
// buffer_max_bytes.
inline constexpr int64_t kMaxBufferBytes = int64_t{1} << 40;

// On success *out is complete, with defaults filled in. On failure *out is
// the empty record and the error is one of
//   "reading config <path>: <cause>"
//   "parsing config <path>: <cause>" (a syntax error: "invalid JSON at line
//     <l>, column <c>: <what>")
//   "config <path>: server_url, api_key, and agent_id are all required"
//   "config <path>: <key> must be at most <n>"
//   "config <path>: <key> holds a control character" (server_url, api_key,
//     agent_id: they end up in headers and log lines)
//   "config <path>: server_url <why>" (see CheckServerURL; never quoting it)
//   "config <path>: journal_reader must be \"journalctl\" or \"native\""
//   "config <path>: compression must be \"none\" or \"gzip\""
//   "config <path>: auditd_format must be \"records\" or \"events\""
//   "config <path>: metrics_address must be \"host:port\" ..." (see
//     CheckListenAddress)
//   "config <path>: client_cert_path and client_key_path go together"
//   "config <path>: headers: <why>" (see CheckRequestHeader; a name given
//     twice, whatever its case, is refused too; values are never quoted)
//   "config <path>: proxy_url <why>" (see CheckProxyURL; never quoting it)
//   "config <path>: <list key> holds more than 256 items"
//   "config <path>: <list key>[<i>] <why>" (empty, too long, a control
//     character, not a record type's name, not an absolute path, one of the
//     agent's own members)
//   "config <path>: journal_<key>...: <why>" (see CheckJournalSelection)
// unknown_keys, when given, receives the top-level keys that select no
// setting, in the file's order (they are ignored).
Status loadConfig(const std::string& path, LinuxConfig* out, std::vector<std::string>* unknown_keys = nullptr);

// Whether address is "host:port" with a host name or an IPv4 address in the
// dotted form (letters, digits, '.' and '-'; not the resolver's shorthands
// such as 2130706433 or 127.1) and a port from 0 to 65535 (0: any free one).
bool CheckListenAddress(std::string_view address);

}  // namespace agent
