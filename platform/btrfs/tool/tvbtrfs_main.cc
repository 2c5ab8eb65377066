// tvbtrfs: the platform btrfs tool. "send" and "receive" gain the options the
// replication code needs (send -k N, --skip-clone, --fallocate; receive -S,
// -s, -G; exit status 28 on a full volume); every receive is confined to its
// receive folder (receive_confine.h), whatever options it is given;
// "estimate-size" prints send-size estimates; everything else runs the real
// btrfs program unchanged.
// Programs are always run by argument vector, never through a shell.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btrfsvol/btrfsvol.h"
#include "tool/estimate.h"
#include "tool/receive_resume.h"
#include "tool/send_filter.h"

namespace {

using talvenor::btrfs::ReceiveOptions;
using talvenor::btrfs::SendOptions;

// Returns only when execv fails, since success replaces this process; 127 is then the exit code,
// as shells give for a program they cannot find. With empty args the real tool gets just its own
// path as argv[0].
int ExecReal(const std::string& real, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(real.c_str()));
  // These pointers borrow from real and args, so neither may change before execv, and the list
  // must end in a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(real.c_str(), argv.data());
  fprintf(stderr, "ERROR: cannot run %s: %s\n", real.c_str(), strerror(errno));
  return 127;
}

// Reads a plain decimal count and leaves out untouched on failure. strtoull alone would accept a
// sign, leading blanks or trailing text, so the characters are checked first: "12x" and "-1" are
// refused.
bool ParseCount(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Overflow of a 20-digit number shows only in errno: 18446744073709551615 passes,
  // 18446744073709551616 gives ERANGE. strtoull does not clear errno on success, so an old value
  // must go first.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *out = v;
  return true;
}

int Usage(const char* msg) {
  fprintf(stderr, "ERROR: %s\n", msg);
  return 1;
}

// Sorts the arguments into opts for the filter and pass for the real tool; some go to both. For
// example, -k 5 -e -p /a /b gives skip 5, parent /a, snapshots {/b} and pass {-e, -p, /a, /b}.
int Send(const std::string& real, const std::vector<std::string>& args) {
  SendOptions opts;
  std::vector<std::string> pass;
  std::string outfile;
  bool ours = false, rest = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    if (rest || a.empty() || a[0] != '-') {
      opts.snapshots.push_back(a);
      pass.push_back(a);
    } else if (a == "--") {
      rest = true;
      pass.push_back(a);
    } else if (a == "-k") {
      if (!has_next || !ParseCount(args[++i], &opts.skip)) return Usage("send: -k needs a count");
      // A count of 0 does not ask for rewriting, but it does not cancel an earlier option that
      // did.
      ours = ours || opts.skip > 0;
    } else if (a == "--skip-clone") {
      opts.skip_clone = ours = true;
    } else if (a == "--fallocate") {
      opts.fallocate = ours = true;
    } else if (a == "-f") {
      if (!has_next) return Usage("send: -f needs a file");
      outfile = args[++i];
    } else if (a == "-p" || a == "-c" || a == "--proto") {
      // The filter needs the parent and clone sources too, yet the real tool must still see them,
      // so option and value are also passed on. The value is consumed here, or the next round
      // would take it for a snapshot.
      if (!has_next) return Usage("send: option needs a value");
      if (a == "-p") opts.parent = args[i + 1];
      if (a == "-c") opts.clones.push_back(args[i + 1]);
      pass.push_back(a);
      pass.push_back(args[++i]);
    } else {
      pass.push_back(a);
    }
  }
  if (!ours) {
    // Nothing to rewrite ("-k 0" included): the real tool writes the stream.
    std::vector<std::string> all = {"send"};
    // The -f pair was taken out of pass and goes back in front, because pass may contain "--",
    // after which it would no longer be read as an option.
    if (!outfile.empty()) all.insert(all.end(), {"-f", outfile});
    all.insert(all.end(), pass.begin(), pass.end());
    return ExecReal(real, all);
  }
  if (opts.snapshots.empty()) return Usage("send: no subvolume given");
  int out = 1;
  if (!outfile.empty()) {
    // The stream carries file contents, so a newly created file is readable by its owner only. An
    // existing file is emptied before the send starts.
    out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      fprintf(stderr, "ERROR: cannot open %s: %s\n", outfile.c_str(), strerror(errno));
      return 1;
    }
  }
  int code = talvenor::btrfs::RunSendFilter(real, pass, opts, out);
  // A write error may surface only at close, so a failed close turns success into 1; an earlier
  // failure code is kept. Standard output is not closed here.
  if (out != 1 && close(out) != 0 && code == 0) code = 1;
  return code;
}

// Parses everything first, then picks one of four modes: command count, dump, plain receive or
// receive with backups. The order of the checks after the loop decides which mode wins when
// options are mixed.
int Receive(const std::string& real, const std::vector<std::string>& args) {
  ReceiveOptions opts;
  std::string infile, count_of;
  bool backup = false, dump = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    if (a.empty() || a[0] != '-') {
      positional.push_back(a);
    } else if (a == "-S") {
      if (!has_next) return Usage("receive: -S needs a folder");
      opts.backup_dir = args[++i];
      backup = true;
    } else if (a == "-s") {
      if (!has_next || !ParseCount(args[++i], &opts.cut_bytes)) {
        return Usage("receive: -s needs a byte count");
      }
      backup = true;
    } else if (a == "-G") {
      if (!has_next) return Usage("receive: -G needs a subvolume");
      count_of = args[++i];
    } else if (a == "-f") {
      if (!has_next) return Usage("receive: -f needs a file");
      infile = args[++i];
    } else if (a == "-E" || a == "--max-errors" || a == "-m") {
      // These options take a value, which must be consumed with them; otherwise it would count as
      // a second receive folder and the call would be refused.
      if (!has_next) return Usage("receive: option needs a value");
      opts.child_args.push_back(a);
      opts.child_args.push_back(args[++i]);
    } else {
      if (a == "--dump") dump = true;
      opts.child_args.push_back(a);
    }
  }
  // Counting and dumping come before the folder check because neither needs a receive folder.
  if (!count_of.empty()) return talvenor::btrfs::PrintCommandCount(count_of);
  if (dump) return talvenor::btrfs::RunDumpReceive(real, args);
  // Every receive that writes is confined to its one receive folder.
  if (positional.size() != 1) return Usage("receive: one receive folder expected");
  // The plain path gets the untouched args, -f included; what was gathered in opts serves the
  // backup path alone.
  if (!backup) return talvenor::btrfs::RunPlainReceive(real, args, positional[0]);
  // Catches -s without -S, and also an explicit "-s 0", which ParseCount accepts.
  if (opts.backup_dir.empty() || opts.cut_bytes == 0) {
    return Usage("receive: -S and -s go together");
  }
  opts.dir = positional[0];
  if (!infile.empty()) {
    opts.in_fd = open(infile.c_str(), O_RDONLY | O_CLOEXEC);
    if (opts.in_fd < 0) {
      fprintf(stderr, "ERROR: cannot open %s: %s\n", infile.c_str(), strerror(errno));
      return 1;
    }
  }
  return talvenor::btrfs::RunBackupReceive(real, opts);
}

// True when `real` is this very program (which would run itself forever).
bool IsSelf(const std::string& real) {
  // Both paths are resolved through symlinks before comparing, so a link to this tool is
  // recognised. If either cannot be resolved the answer is false, and a missing program is then
  // reported by ExecReal.
  char a[PATH_MAX], b[PATH_MAX];
  return realpath(real.c_str(), a) && realpath("/proc/self/exe", b) && strcmp(a, b) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string real = talvenor::btrfs::RealBtrfsPath();
  if (IsSelf(real)) {
    fprintf(stderr, "ERROR: the real btrfs program (%s) is this tool itself\n", real.c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return ExecReal(real, args);
  std::string sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "send") return Send(real, rest);
  if (sub == "receive") return Receive(real, rest);
  if (sub == "estimate-size") return talvenor::btrfs::RunEstimate(real, rest);
  return ExecReal(real, args);
}
