/*
 * Plays a client of a disk export by running qemu-io as a child process. The option builders make
 * the TLS object and the image address that refer to each other by id, QemuIoStart forks the tool
 * with them, and GoodReads later judges the output it left in a file. The commands from ReadsOf64k
 * have the read size that GoodReads counts, so the two must change together.
 */
#include "testing/export_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace UlvoQXC::Testing {

namespace {

constexpr char kQemuIo[] = "/usr/bin/qemu-io";

bool WriteIdentityFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a write that fails only then still turns the result
  // false.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// `creds` must be the id given to ExportClientObject; both default to "t0", which is what
// ExportImageArgs relies on.
std::string ExportImageOpts(int port, const std::string& name, const std::string& creds) {
  return "driver=nbd,server.type=inet,server.host=127.0.0.1,server.port=" + std::to_string(port) +
         ",export=" + name + ",tls-creds=" + creds;
}

std::string ExportClientObject(const std::string& dir, const std::string& id) {
  return "tls-creds-x509,id=" + id + ",endpoint=client,dir=" + dir;
}

bool WriteExportClientDir(const std::string& dir, const std::string& ca_cert,
                          const CertPair& client) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && WriteIdentityFile(dir + "/ca-cert.pem", ca_cert) &&
         WriteIdentityFile(dir + "/client-cert.pem", client.cert) &&
         WriteIdentityFile(dir + "/client-key.pem", client.key);
}

int ConnectLoopback(int port) {
  // Close-on-exec keeps this connection from leaking into a qemu-io started later. The caller
  // closes the descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t QemuIoStart(const std::vector<std::string>& args, const std::vector<std::string>& cmds,
                  const std::string& out) {
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> all = {"qemu-io"};
  all.insert(all.end(), args.begin(), args.end());
  for (const auto& c : cmds) {
    all.push_back("-c");
    all.push_back(c);
  }
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string sink = out.empty() ? "/dev/null" : out;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Code 126 means the output file could not be opened, 127 that the exec failed. QemuIoRuns
    // reports both as false.
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(kQemuIo, argv.data());
    _exit(127);
  }
  return pid;
}

bool QemuIoRuns(const std::vector<std::string>& args, const std::vector<std::string>& cmds) {
  const pid_t pid = QemuIoStart(args, cmds);
  int status = 0;
  // The id is tested first because waitpid with -1 would wait for any child of the test.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::vector<std::string> ExportImageArgs(int port, const std::string& name,
                                         const std::string& dir) {
  return {"--object", ExportClientObject(dir), "--image-opts", ExportImageOpts(port, name)};
}

std::vector<std::string> ReadsOf64k(int n, int pattern, int pause_ms) {
  std::vector<std::string> cmds;
  char check[16] = "";
  // A pattern outside 0 to 255 leaves the option out, so the bytes are read but not compared.
  if (pattern >= 0 && pattern <= 255) snprintf(check, sizeof(check), "-P 0x%02x ", pattern);
  for (int i = 0; i < n; ++i) {
    // Offsets wrap after 16 reads: read 15 starts at 983040 and read 16 at 0 again. With pattern
    // 171 the second command is "read -P 0xab 65536 64k".
    cmds.push_back("read " + std::string(check) + std::to_string((i % 16) * 65536) + " 64k");
    if (pause_ms > 0) cmds.push_back("sleep " + std::to_string(pause_ms));
  }
  return cmds;
}

// An output file that cannot be opened yields no lines and so 0, not -1. On a failure `longest`
// keeps what was found up to that line.
int GoodReads(const std::string& out, double* longest) {
  std::ifstream in(out);
  std::string line;
  int good = 0;
  if (longest) *longest = 0;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 matches only at the start of the line. A short read does
    // not match and is not counted.
    if (line.rfind("read 65536/65536 bytes", 0) == 0) ++good;
    // A failed request, or bytes other than the pattern checked for
    // ("Pattern verification failed").
    if (line.find("failed") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find("mismatch") != std::string::npos)
      return -1;
    // "64 KiB, 1 ops; 00.00 sec (X MiB/sec and R ops/sec)": one read of 1/R s.
    const size_t at = line.find(" and ");
    if (longest && at != std::string::npos && line.find("ops/sec") != std::string::npos) {
      // Skips the five characters of " and "; atof stops at the space after the number. A rate of
      // 250 ops/sec gives 1000 / 250 = 4 ms.
      const double rate = atof(line.c_str() + at + 5);
      if (rate > 0) *longest = std::max(*longest, 1000.0 / rate);
    }
  }
  return good;
}

}  // namespace UlvoQXC::Testing
