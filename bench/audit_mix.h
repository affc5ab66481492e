// auditMix: a seeded, realistic mix of audit log lines for the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace agent {

// Lines of 150 to 400 bytes in roughly the proportions a busy host writes
// them: a SYSCALL record with its EXECVE, PATH, CWD and PROCTITLE records,
// and now and then a USER_* or AVC record.
inline std::vector<std::string> auditMix(size_t count) {
  // The fixed seed makes repeated runs of one build produce the same lines, so timings can be
  // compared. The text may still differ between toolchains: the standard does not fix the
  // algorithm of uniform_int_distribution, nor the order in which the num and hex calls inside one
  // + chain are evaluated. Adding or moving a draw changes everything generated after it.
  std::mt19937_64 rng(42);
  auto num = [&](uint64_t lo, uint64_t hi) {
    return std::to_string(std::uniform_int_distribution<uint64_t>(lo, hi)(rng));
  };
  // Random digits, two per byte asked for: hex(6) gives 12 characters.
  auto hex = [&](size_t bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < 2 * bytes; ++i) s += digits[rng() % 16];
    return s;
  };
  const std::vector<std::string> comms = {"bash", "sshd", "cron", "python3", "nginx", "systemd"};
  auto comm = [&] { return comms[rng() % comms.size()]; };

  std::vector<std::string> lines;
  uint64_t serial = 1000;
  // Each pass appends one event of five to seven lines, 5.375 on average (5 + 1/4 + 1/8), so the
  // loop can run past count by a few lines.
  while (lines.size() < count) {
    // Built once per pass so that all records of the event carry the same time and serial. The
    // serial rises by one per event, starting at 1001, but the time is drawn afresh, so timestamps
    // do not rise through the log.
    std::string header =
        "msg=audit(17000" + num(10000, 99999) + "." + num(100, 999) + ":" + std::to_string(++serial) + "): ";
    const std::string c = comm();
    // Every element ends in its own newline; the benchmark joins the elements with nothing between
    // them.
    lines.push_back("type=SYSCALL " + header + "arch=c000003e syscall=" + num(0, 330) +
                    " success=yes exit=0 a0=" + hex(6) + " a1=" + hex(6) + " a2=" + hex(6) +
                    " a3=8 items=2 ppid=" + num(1, 40000) + " pid=" + num(1, 40000) +
                    " auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=" +
                    num(1, 20) + " comm=\"" + c + "\" exe=\"/usr/bin/" + c + "\" key=\"exec\"\n");
    lines.push_back("type=EXECVE " + header + "argc=3 a0=\"" + c + "\" a1=\"-c\" a2=" + hex(40) + "\n");
    lines.push_back("type=PATH " + header + "item=0 name=\"/usr/bin/" + c + "\" inode=" + num(1, 9999999) +
                    " dev=fd:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 "
                    "cap_fe=0 cap_fver=0 cap_frootid=0\n");
    lines.push_back("type=CWD " + header + "cwd=\"/home/user" + num(1, 99) +
                    "/projects/some/deeper/directory/structure\" extra_padding_field=" + hex(30) + "\n");
    // 60 to 119 random bytes, so 120 to 238 hex digits; this makes the record length vary.
    lines.push_back("type=PROCTITLE " + header + "proctitle=" + hex(60 + rng() % 60) + "\n");
    if (rng() % 4 == 0) {
      lines.push_back("type=USER_LOGIN " + header + "pid=" + num(1, 40000) +
                      " uid=0 auid=1000 ses=4 subj=unconfined msg='op=login id=1000 exe=\"/usr/sbin/sshd\" "
                      "hostname=10.0.0." + num(1, 254) + " addr=10.0.0." + num(1, 254) +
                      " terminal=/dev/pts/1 res=success'\n");
    }
    if (rng() % 8 == 0) {
      lines.push_back("type=AVC " + header + "avc:  denied  { read } for  pid=" + num(1, 40000) +
                      " comm=\"" + c + "\" name=\"index.html\" dev=\"sda1\" ino=" + num(1, 999999) +
                      " scontext=system_u:system_r:httpd_t:s0 tcontext=unconfined_u:object_r:user_home_t:s0 "
                      "tclass=file permissive=0\n");
    }
  }
  // Trims the overshoot, which may cut the last event short. The exact size matters: the
  // benchmark's sink gives its stop signal when its count equals kLines.
  lines.resize(count);
  return lines;
}

}  // namespace agent

namespace agent {

// A seeded mix as auditd writes it by default (log_format = ENRICHED, the
// translations after a 0x1d byte), in the proportions of a busy server's
// log: execve events of five to eight records (SYSCALL, EXECVE, CWD, one to
// three PATH, PROCTITLE with the command line in hex, cut at 128 bytes as
// the kernel cuts it; now and then BPRM_FCAPS), USER_* and CRED_* records of
// their own with msg='...' (a third of the events, as sudo, cron and ssh
// logins write them), and now and then an AVC denial. About half the lines
// (SYSCALL, PATH, USER_*) carry the 0x1d tail. Whole events only: at least
// count lines.
inline std::vector<std::string> auditEnrichedMix(size_t count) {
  std::mt19937_64 rng(43);
  auto num = [&](uint64_t lo, uint64_t hi) {
    return std::to_string(std::uniform_int_distribution<uint64_t>(lo, hi)(rng));
  };
  // Encodes real text, unlike the random hex in auditMix: "ls" becomes 6C73 and a NUL byte becomes
  // 00. The unsigned char keeps bytes from 0x80 up from turning into negative indexes into digits.
  auto hex = [&](const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : text) {
      s += digits[c >> 4];
      s += digits[c & 15];
    }
    return s;
  };
  const std::vector<std::string> progs = {"bash", "sshd", "cron", "python3", "nginx", "systemctl", "ls", "grep"};
  const std::vector<std::string> users = {"root", "alice", "bob", "www-data"};
  const std::string ids = "UID=\"root\" GID=\"root\" EUID=\"root\" SUID=\"root\" FSUID=\"root\" EGID=\"root\" "
                          "SGID=\"root\" FSGID=\"root\"";
  std::vector<std::string> lines;
  uint64_t serial = 20000;
  while (lines.size() < count) {
    std::string header =
        "msg=audit(17000" + num(10000, 99999) + "." + num(100, 999) + ":" + std::to_string(++serial) + "): ";
    // About one pass in three yields a single standalone record and goes straight to the next
    // serial.
    if (rng() % 3 == 0) {
      const std::string user = users[rng() % users.size()];
      static const char* kinds[] = {"USER_START", "USER_END", "USER_ACCT", "CRED_ACQ", "USER_CMD", "USER_LOGIN"};
      const std::string kind = kinds[rng() % 6];
      lines.push_back("type=" + kind + " " + header + "pid=" + num(1, 40000) + " uid=0 auid=" + num(1000, 1003) +
                      " ses=" + num(1, 20) + " subj=unconfined msg='op=PAM:session_open grantors=pam_unix acct=\"" +
                      user + "\" exe=\"/usr/sbin/sshd\" hostname=10.0.0." + num(1, 254) + " addr=10.0.0." +
                      num(1, 254) + " terminal=ssh res=success'\x1dUID=\"root\" AUID=\"" + user + "\"\n");
      continue;
    }
    const std::string p = progs[rng() % progs.size()];
    const std::string user = users[rng() % users.size()];
    // Drawn before the SYSCALL record because its items= field must agree with the number of PATH
    // records written further down.
    const size_t paths = 1 + rng() % 3;
    // The literal is split after \x1d because a hex escape takes in every hex digit that follows,
    // and the A of ARCH is one. The tails starting with UID and OUID need no split, since U and O
    // are not hex digits.
    lines.push_back("type=SYSCALL " + header + "arch=c000003e syscall=59 success=yes exit=0 a0=55" + num(1000000000, 9999999999) +
                    " a1=55" + num(1000000000, 9999999999) + " a2=55" + num(1000000000, 9999999999) +
                    " a3=8 items=" + std::to_string(paths) + " ppid=" + num(1, 40000) + " pid=" + num(1, 40000) +
                    " auid=" + num(1000, 1003) + " uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts" +
                    num(0, 5) + " ses=" + num(1, 20) + " comm=\"" + p + "\" exe=\"/usr/bin/" + p +
                    "\" subj=unconfined key=\"exec\"\x1d" "ARCH=x86_64 SYSCALL=execve AUID=\"" + user + "\" " + ids +
                    "\n");
    // Every entry but the first contains spaces and ends in one, so an appended number becomes a
    // separate word there, while the first gives something like --color=auto42.
    static const char* kArgs[] = {"--color=auto",
                                  "/var/log/some file ",
                                  "-c 'for f in /var/lib/app/spool/*.json; do /usr/local/bin/app-import \"$f\"; done' ",
                                  "/usr/lib/python3/dist-packages/unattended_upgrades/run.py --dry-run --verbose "};
    const std::string arg = std::string(kArgs[rng() % 4]) + (rng() % 2 ? num(1, 99) : "");
    // An argument with a space is written as bare hex, any other in quotes. Only spaces are
    // tested: the entry with embedded double quotes is hex encoded because it also has spaces. A
    // new entry with quotes but no space would break the quoted field.
    lines.push_back("type=EXECVE " + header + "argc=3 a0=\"" + p + "\" a1=\"-v\" a2=" +
                    (arg.find(' ') != std::string::npos ? hex(arg) : "\"" + arg + "\"") + "\n");
    if (rng() % 5 == 0) {
      lines.push_back("type=BPRM_FCAPS " + header +
                      "fver=0 fp=0000000000000000 fi=0000000000000000 fe=0 old_pp=0000000000000000 "
                      "old_pi=0000000000000000 old_pe=0000000000000000 old_pa=0000000000000000 "
                      "pp=000001ffffffffff pi=0000000000000000 pe=000001ffffffffff pa=0000000000000000\n");
    }
    lines.push_back("type=CWD " + header + "cwd=\"/home/" + user + "/projects/" + num(1, 99) + "\"\n");
    // Item 0 is the program itself; any further items name the loader, each with its own random
    // inode.
    for (size_t i = 0; i < paths; ++i) {
      lines.push_back("type=PATH " + header + "item=" + std::to_string(i) + " name=\"" +
                      (i == 0 ? "/usr/bin/" + p : "/lib64/ld-linux-x86-64.so.2") + "\" inode=" + num(1, 9999999) +
                      " dev=fd:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 "
                      "cap_fe=0 cap_fver=0 cap_frootid=0\x1dOUID=\"root\" OGID=\"root\"\n");
    }
    // The arguments are separated by NUL bytes, as in a process's command line. They are added as
    // std::string(1, '\0') because a NUL inside a literal would end the string there.
    std::string title = "/usr/bin/" + p + std::string(1, '\0') + "-v" + std::string(1, '\0') + arg;
    // The limit applies to raw bytes before encoding, so at most 256 hex digits result and no
    // digit pair is split. Without the min, resize would pad shorter titles with NULs.
    title.resize(std::min<size_t>(title.size(), 128));
    lines.push_back("type=PROCTITLE " + header + "proctitle=" + hex(title) + "\n");
    // The denial is an event of its own, with a new time and serial: after event 20001 it takes
    // 20002, and the next pass starts at 20003.
    if (rng() % 16 == 0) {
      ++serial;
      lines.push_back("type=AVC msg=audit(17000" + num(10000, 99999) + "." + num(100, 999) + ":" +
                      std::to_string(serial) + "): avc:  denied  { read } for  pid=" + num(1, 40000) + " comm=\"" +
                      p + "\" name=\"index.html\" dev=\"sda1\" ino=" + num(1, 999999) +
                      " scontext=system_u:system_r:httpd_t:s0 tcontext=unconfined_u:object_r:user_home_t:s0 "
                      "tclass=file permissive=0\n");
    }
  }
  // Not trimmed, so the last event stays whole. The result can exceed count by up to eight lines;
  // callers should go by its size().
  return lines;
}

}  // namespace agent
