// Decoding what the audit daemon writes encoded: texts it could not write
// between double quotes (a blank, a quote, a control or non-ASCII byte in
// them) are written as unquoted hexadecimal; the arguments of an EXECVE
// record, whole or in pieces; the command line of PROCTITLE, its arguments
// joined by NUL bytes; the socket address of SOCKADDR.
//
// Stateless functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The byte that ENRICHED logs put between a record and its translations.
inline constexpr char kTranslationsSeparator = '\x1d';

// Whether the daemon writes the field of this name as an encoded text.
bool IsEncodedField(std::string_view name);

// The bytes that text, an even number of hexadecimal digits, spells, in
// *out. False, *out unspecified, when text is anything else.
bool DecodeHex(std::string_view text, std::string* out);

// Appends to *args the arguments of one EXECVE record's line: aN=<value>,
// or aN_len=<length> and its pieces aN[0]=<value>, aN[1]=<value>, ..., each
// value between double quotes or in hexadecimal. Argument N goes to
// (*args)[N], pieces appended in order; the record may continue an argument
// of an earlier one.
void AppendExecveArgs(std::string_view line, std::vector<std::string>* args);

// The command line of a PROCTITLE record: decoded from hexadecimal unless
// written quoted, split at its NUL bytes.
std::vector<std::string> ProctitleArgv(std::string_view value, bool quoted);

// The parts of a SOCKADDR record's saddr, by the names the daemon's own
// interpretation gives them.
struct SocketAddress {
  std::string family;  // "inet", "inet6", "local", "netlink", or the number
  std::string addr;    // inet and inet6: the address
  std::string port;    // inet and inet6: the port
  std::string path;    // local: the path; an abstract one begins with '@'
};
// False when saddr is not hexadecimal or too short for its family.
bool DecodeSocketAddress(std::string_view saddr, SocketAddress* out);

}  // namespace agent
