#include "agents/linux/linux_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include "agents/common/base/control_characters.h"
#include "agents/common/base/file.h"
#include "agents/common/base/json.h"
#include "agents/common/base/json_position.h"
#include "agents/common/pipeline/request_header.h"
#include "agents/common/pipeline/server_url.h"

namespace agent {
namespace {

const char* KindName(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: return "null";
    case JsonValue::Kind::kBool: return "a boolean";
    case JsonValue::Kind::kNumber: return "a number";
    case JsonValue::Kind::kString: return "a string";
    case JsonValue::Kind::kArray: return "an array";
    case JsonValue::Kind::kObject: return "an object";
  }
  return "a value";
}

Status WrongKind(std::string_view key, const char* want, const JsonValue& got) {
  std::string msg = "key ";
  msg += key;
  msg += ": want ";
  msg += want;
  msg += ", got ";
  msg += KindName(got);
  if (got.kind() == JsonValue::Kind::kNumber && std::string_view(want) == "an integer") {
    msg += " that is not a 64-bit integer";
  }
  return Status::Error(std::move(msg));
}

// One settable field: its key and where its value goes.
struct Field {
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
  int64_t* number = nullptr;
  // An object of strings, member by member.
  std::vector<std::pair<std::string, std::string>>* texts = nullptr;
  // An array of strings.
  std::vector<std::string>* list = nullptr;
  // A journal priority (ParseJournalPriority).
  int* level = nullptr;
};

Status DecodeList(std::string_view key, const JsonValue& value, std::vector<std::string>* out) {
  if (value.kind() != JsonValue::Kind::kArray) return WrongKind(key, "an array of strings", value);
  out->clear();
  for (size_t i = 0; i < value.as_array().size(); ++i) {
    const JsonValue& item = value.as_array()[i];
    if (!item.is_string()) return WrongKind(std::string(key) + "[" + std::to_string(i) + "]", "a string", item);
    out->push_back(item.as_string());
  }
  return Status();
}

// The members every event carries, which the agent sets: leaving one out
// would leave an event that no one can place.
constexpr std::string_view kOwnMembers[] = {"@timestamp", "Channel", "Provider", "agent.id", "agent.os", "Computer"};

// A record type's name as the audit daemon writes it: capitals, digits and
// underscores, or UNKNOWN[<number>] for a type it has no name for.
bool IsRecordTypeName(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '[' || c == ']')) return false;
  }
  return true;
}

// The lists' items: each non-empty, bounded, free of control characters
// (they are matched against records and shown by -check), and of its
// list's form. Errors name the item by its place, not by its text.
Status CheckLists(const LinuxConfig& cfg) {
  enum class Form { kAny, kType, kPath, kMember };
  const struct {
    const char* key;
    const std::vector<std::string>* items;
    Form form;
  } lists[] = {
      {"auditd_exclude_types", &cfg.AuditdExcludeTypes, Form::kType},
      {"auditd_exclude_keys", &cfg.AuditdExcludeKeys, Form::kAny},
      {"auditd_exclude_executables", &cfg.AuditdExcludeExecutables, Form::kPath},
      {"exclude_fields", &cfg.ExcludeFields, Form::kMember},
  };
  for (const auto& l : lists) {
    if (l.items->size() > kMaxListItems) {
      return Status::Error(std::string(l.key) + " holds more than " + std::to_string(kMaxListItems) + " items");
    }
    const size_t max_bytes = l.form == Form::kPath ? kMaxPathBytes : kMaxListItemBytes;
    for (size_t i = 0; i < l.items->size(); ++i) {
      const std::string& item = (*l.items)[i];
      std::string why;
      if (item.empty()) {
        why = "is empty";
      } else if (item.size() > max_bytes) {
        why = "is longer than " + std::to_string(max_bytes) + " bytes";
      } else if (HasControlCharacter(item)) {
        why = "holds a control character";
      } else if (l.form == Form::kType && !IsRecordTypeName(item)) {
        why = "\"" + item + "\" is not a record type's name (capitals, digits and underscores, as in \"PROCTITLE\")";
      } else if (l.form == Form::kPath && item[0] != '/') {
        why = "\"" + item + "\" is not an absolute path";
      } else if (l.form == Form::kMember &&
                 std::find(std::begin(kOwnMembers), std::end(kOwnMembers), item) != std::end(kOwnMembers)) {
        why = "\"" + item + "\" is one of the agent's own members, which every event keeps";
      }
      if (!why.empty()) return Status::Error(std::string(l.key) + "[" + std::to_string(i) + "] " + why);
    }
  }
  return Status();
}

Status DecodeTexts(std::string_view key, const JsonValue& value,
                   std::vector<std::pair<std::string, std::string>>* out) {
  if (!value.is_object()) return WrongKind(key, "an object of strings", value);
  out->clear();
  for (const auto& [name, text] : value.as_object()) {
    if (!text.is_string()) return WrongKind(std::string(key) + "." + name, "a string", text);
    out->emplace_back(name, text.as_string());
  }
  return Status();
}

// unknown, when given, receives the keys that select no field.
Status Decode(const JsonValue& doc, LinuxConfig* cfg, std::vector<std::string>* unknown) {
  if (doc.is_null()) return Status();
  if (!doc.is_object()) {
    return Status::Error(std::string("want a JSON object, got ") + KindName(doc));
  }
  const Field fields[] = {
      {"server_url", &cfg->ServerURL},
      {"api_key", &cfg->APIKey},
      {"agent_id", &cfg->AgentID},
      {"ca_cert_path", &cfg->CACertPath},
      {"insecure_skip_verify", nullptr, &cfg->InsecureSkipVerify},
      {"batch_size", nullptr, nullptr, &cfg->BatchSize},
      {"batch_interval_seconds", nullptr, nullptr, &cfg->BatchIntervalSecs},
      {"heartbeat_interval_seconds", nullptr, nullptr, &cfg->HeartbeatIntervalSecs},
      {"enable_journald", nullptr, &cfg->EnableJournald},
      {"enable_auditd", nullptr, &cfg->EnableAuditd},
      {"auditd_log_path", &cfg->AuditdLogPath},
      {"buffer_max_bytes", nullptr, nullptr, &cfg->BufferMaxBytes},
      {"batch_max_bytes", nullptr, nullptr, &cfg->BatchMaxBytes},
      {"journal_reader", &cfg->JournalReader},
      {"compression", &cfg->Compression},
      {"metrics_address", &cfg->MetricsAddress},
      {"auditd_format", &cfg->AuditdFormat},
      {"retry_jitter", nullptr, &cfg->RetryJitter},
      {"honor_retry_after", nullptr, &cfg->HonorRetryAfter},
      {"heartbeat_health", nullptr, &cfg->HeartbeatHealth},
      {"client_cert_path", &cfg->ClientCertPath},
      {"client_key_path", &cfg->ClientKeyPath},
      {"headers", nullptr, nullptr, nullptr, &cfg->Headers},
      {"proxy_url", &cfg->ProxyURL},
      {"auditd_exclude_types", nullptr, nullptr, nullptr, nullptr, &cfg->AuditdExcludeTypes},
      {"auditd_exclude_keys", nullptr, nullptr, nullptr, nullptr, &cfg->AuditdExcludeKeys},
      {"auditd_exclude_executables", nullptr, nullptr, nullptr, nullptr, &cfg->AuditdExcludeExecutables},
      {"exclude_fields", nullptr, nullptr, nullptr, nullptr, &cfg->ExcludeFields},
      {"timestamp_from_record", nullptr, &cfg->TimestampFromRecord},
      {.key = "journal_units", .list = &cfg->Journal.units},
      {.key = "journal_identifiers", .list = &cfg->Journal.identifiers},
      {.key = "journal_priority", .level = &cfg->Journal.priority},
      {.key = "journal_include_matches", .list = &cfg->Journal.include_matches},
      {.key = "journal_exclude_matches", .list = &cfg->Journal.exclude_matches},
      {"journal_namespace", &cfg->Journal.journal_namespace},
  };
  for (const auto& [key, value] : doc.as_object()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (EqualFoldAscii(key, f.key)) {
        field = &f;
        break;
      }
    }
    if (field == nullptr && unknown != nullptr) unknown->push_back(key);
    if (field == nullptr || value.is_null()) continue;
    if (field->list != nullptr) {
      if (Status s = DecodeList(field->key, value, field->list); !s.ok()) return s;
    } else if (field->level != nullptr) {
      if (Status s = ParseJournalPriority(value, field->level); !s.ok()) return s;
    } else if (field->texts != nullptr) {
      if (Status s = DecodeTexts(field->key, value, field->texts); !s.ok()) return s;
    } else if (field->text != nullptr) {
      if (!value.is_string()) return WrongKind(field->key, "a string", value);
      *field->text = value.as_string();
    } else if (field->flag != nullptr) {
      if (value.kind() != JsonValue::Kind::kBool) return WrongKind(field->key, "true or false", value);
      *field->flag = value.as_bool();
    } else {
      int64_t n;
      if (!value.as_int64(&n)) return WrongKind(field->key, "an integer", value);
      *field->number = n;
    }
  }
  return Status();
}

// The keys of the client's optional connection settings.
Status CheckClientOptions(const LinuxConfig& cfg) {
  if (cfg.ClientCertPath.empty() != cfg.ClientKeyPath.empty()) {
    return Status::Error("client_cert_path and client_key_path go together");
  }
  std::vector<std::string_view> names;
  for (const auto& [name, value] : cfg.Headers) {
    if (Status s = CheckRequestHeader(name, value); !s.ok()) return s.Wrap("headers");
    for (std::string_view earlier : names) {
      if (EqualFoldAscii(earlier, name)) return Status::Error("headers: header \"" + name + "\" is given twice");
    }
    names.push_back(name);
  }
  if (!cfg.ProxyURL.empty()) {
    if (Status s = CheckProxyURL(cfg.ProxyURL); !s.ok()) return Status::Error("proxy_url " + s.message());
  }
  return Status();
}

}  // namespace

bool CheckListenAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : address.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  // The resolver also takes an address in the old shorthands (2130706433,
  // 127.1, 0x7f.0.0.1), which hide where the listener really is: an
  // address is written in the dotted form or not at all.
  const std::string host(address.substr(0, colon));
  in_addr parsed;
  if (::inet_aton(host.c_str(), &parsed) != 0 && ::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  std::string_view port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

Status loadConfig(const std::string& path, LinuxConfig* out, std::vector<std::string>* unknown_keys) {
  *out = LinuxConfig();
  std::string content;
  // A configuration is a few hundred bytes; the bound keeps a path naming
  // /dev/zero or a FIFO from hanging the start or growing without end.
  Status s = ReadRegularFile(path, 1024 * 1024, &content);
  if (!s.ok()) return s.Wrap("reading config " + path);

  JsonValue doc;
  s = ParseJson(content, &doc);
  // Where a file written by hand goes wrong is what its writer needs most.
  int64_t line, column;
  std::string what;
  if (!s.ok() && JsonSyntaxError(content, &line, &column, &what)) {
    s = Status::Error("invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      what);
  }
  LinuxConfig cfg;
  if (s.ok()) s = Decode(doc, &cfg, unknown_keys);
  if (!s.ok()) return s.Wrap("parsing config " + path);

  if (cfg.ServerURL.empty() || cfg.APIKey.empty() || cfg.AgentID.empty()) {
    return Status::Error("config " + path + ": server_url, api_key, and agent_id are all required");
  }
  // The key goes into a header and the id into log lines: a line break
  // would forge a header or a line; a NUL would cut the text short.
  for (const auto& [key, text] : {std::pair{"server_url", &cfg.ServerURL}, std::pair{"api_key", &cfg.APIKey},
                                  std::pair{"agent_id", &cfg.AgentID}}) {
    if (HasControlCharacter(*text)) {
      return Status::Error("config " + path + ": " + key + " holds a control character");
    }
  }
  if (Status url = CheckServerURL(cfg.ServerURL); !url.ok()) {
    return Status::Error("config " + path + ": server_url " + url.message());
  }

  if (Status s = CheckClientOptions(cfg); !s.ok()) return Status::Error("config " + path + ": " + s.message());
  if (Status s = CheckLists(cfg); !s.ok()) return Status::Error("config " + path + ": " + s.message());

  if (Status s = CheckJournalSelection(&cfg.Journal); !s.ok()) {
    return Status::Error("config " + path + ": " + s.message());
  }

  if (cfg.BatchSize < 1) cfg.BatchSize = 100;
  if (cfg.BatchIntervalSecs < 1) cfg.BatchIntervalSecs = 5;
  if (cfg.HeartbeatIntervalSecs < 1) cfg.HeartbeatIntervalSecs = 30;
  if (cfg.AuditdLogPath.empty()) cfg.AuditdLogPath = "/var/log/audit/audit.log";
  if (cfg.BufferMaxBytes < 1) cfg.BufferMaxBytes = kDefaultBufferMaxBytes;
  // Unset, the batch limit follows a smaller buffer down.
  if (cfg.BatchMaxBytes < 1) cfg.BatchMaxBytes = std::min(kDefaultBatchMaxBytes, cfg.BufferMaxBytes);
  if (cfg.JournalReader.empty()) cfg.JournalReader = kJournalctl;
  if (cfg.JournalReader != kJournalctl && cfg.JournalReader != kNative) {
    return Status::Error("config " + path + ": journal_reader must be \"journalctl\" or \"native\"");
  }
  if (cfg.Compression.empty()) cfg.Compression = kCompressionNone;
  if (cfg.Compression != kCompressionNone && cfg.Compression != kCompressionGzip) {
    return Status::Error("config " + path + ": compression must be \"none\" or \"gzip\"");
  }
  if (cfg.AuditdFormat.empty()) cfg.AuditdFormat = kRecords;
  if (cfg.AuditdFormat != kRecords && cfg.AuditdFormat != kEvents) {
    return Status::Error("config " + path + ": auditd_format must be \"records\" or \"events\"");
  }
  if (!cfg.MetricsAddress.empty() && !CheckListenAddress(cfg.MetricsAddress)) {
    return Status::Error("config " + path +
                         ": metrics_address must be \"host:port\" with a host name or IPv4 address and a port "
                         "from 0 to 65535, such as \"127.0.0.1:9464\"");
  }

  const struct {
    const char* key;
    int64_t value;
    int64_t max;
  } bounds[] = {
      {"batch_size", cfg.BatchSize, kMaxBatchSize},
      {"batch_interval_seconds", cfg.BatchIntervalSecs, kMaxIntervalSecs},
      {"heartbeat_interval_seconds", cfg.HeartbeatIntervalSecs, kMaxIntervalSecs},
      {"buffer_max_bytes", cfg.BufferMaxBytes, kMaxBufferBytes},
      {"batch_max_bytes", cfg.BatchMaxBytes, std::min(cfg.BufferMaxBytes, kMaxBufferBytes)},
  };
  for (const auto& b : bounds) {
    if (b.value > b.max) {
      return Status::Error("config " + path + ": " + b.key + " must be at most " + std::to_string(b.max));
    }
  }

  *out = std::move(cfg);
  return Status();
}

}  // namespace agent
