/*
 * Turns the output of a data-less send into a running total. RunEstimate checks the arguments
 * while the caller still waits, forks, and lets the surviving process spawn the tool and read its
 * stream from a pipe. Each command read adds its EstimatedBytes to the total.
 */
#include "tool/estimate.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "btrfsvol/process.h"

namespace talvenor::btrfs {
namespace {

// The kernel sends file data in writes of at most this many bytes (stream v1).
constexpr uint64_t kSendWriteChunk = 48 * 1024;
constexpr uint64_t kReportStep = 64ull << 20;

}  // namespace

// Commands other than an extent update count as they are. An extent of 100000 bytes needs (100000
// + 49151) / 49152 = 3 writes, each with a command header, path, offset and data attribute header,
// plus the 100000 bytes themselves. Size 0 gives no writes and 0 bytes.
uint64_t EstimatedBytes(const Command& c) {
  if (c.cmd != kCmdUpdateExtent) return c.raw.size();
  uint64_t path = c.Str(kAttrPath).size();
  uint64_t size = c.U64(kAttrSize);
  uint64_t per_write = kCommandHeaderSize + (4 + path) + (4 + 8) + 4;
  uint64_t writes = (size + kSendWriteChunk - 1) / kSendWriteChunk;
  return writes * per_write + size;
}

int RunEstimate(const std::string& real_btrfs, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {real_btrfs, "send", "--no-data"};
  bool paths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!paths && (a == "-p" || a == "-c") && i + 1 < args.size()) {
      argv.push_back(a);
      argv.push_back(args[++i]);
    } else if (!paths && a == "--") {
      paths = true;
    } else if (!a.empty() && a[0] == '/') {
      paths = true;
      argv.push_back(a);
    } else {
      fprintf(stderr, "ERROR: estimate-size: unexpected argument %s\n", a.c_str());
      return 1;
    }
  }
  // Detach: the caller only waits for this first process.
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid > 0) _exit(0);
  setsid();

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = Spawn(argv, devnull, p[1], devnull);
  // While this process held a write end, the reader would never see the end of the stream.
  close(p[1]);
  if (devnull >= 0) close(devnull);
  if (child < 0) return 1;
  StreamReader reader(p[0]);
  uint64_t total = 0, reported = 0;
  bool ok = true;
  for (;;) {
    StreamReader::Item item = reader.Next();
    if (item == StreamReader::kEof) break;
    if (item == StreamReader::kError) {
      ok = false;
      break;
    }
    if (item == StreamReader::kHeader) {
      total += kStreamHeaderSize;
      continue;
    }
    total += EstimatedBytes(reader.command());
    if (total - reported >= kReportStep) {
      printf("About:%llu\n", static_cast<unsigned long long>(total));
      fflush(stdout);
      reported = total;
    }
  }
  // Close before waiting: after a stream error the child may still be blocked on a full pipe, and
  // losing the reader makes its write fail so that it can end.
  close(p[0]);
  int code = ExitCode(WaitStatus(child));
  if (!ok || code != 0) {
    fprintf(stderr, "ERROR: size estimate failed: %s\n",
            ok ? "btrfs send failed" : reader.error().c_str());
    return 1;
  }
  printf("About:%llu\n", static_cast<unsigned long long>(total));
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace talvenor::btrfs
