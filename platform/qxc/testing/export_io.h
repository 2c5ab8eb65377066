// Clients of the disk exports for tests and benchmarks: qemu-io over an
// export on the loopback (with TLS, as another host reaches it) or over a
// guest's proxy socket (without, as the guest's QEMU), and the judgement
// of the reads they made. The export daemons themselves run as the product
// runs them (qxc/export/export_daemon.h); this only plays their clients.
//
// Thread safety: any thread; the processes started are the caller's to
// reap.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qxc/ca/cluster_ca.h"

namespace UlvoQXC::Testing {

// The image options of export `name` at 127.0.0.1:`port`, reached with
// the TLS credentials object `creds`.
std::string ExportImageOpts(int port, const std::string& name, const std::string& creds = "t0");
// The TLS client credentials object `id` of the identity in folder `dir`
// (ca-cert.pem, client-cert.pem, client-key.pem).
std::string ExportClientObject(const std::string& dir, const std::string& id = "t0");
// Makes folder `dir` a client identity: the CA's certificate and the
// client's pair. True when every file was written.
bool WriteExportClientDir(const std::string& dir, const std::string& ca_cert,
                          const CertPair& client);

// A TCP connection to 127.0.0.1:`port`, its descriptor (-1 when refused).
int ConnectLoopback(int port);

// Starts qemu-io on the image of `args` (its options first), running
// `cmds` one after another; its standard output and error go to file `out`
// (made anew; nothing kept when ""). Its pid (-1 when it could not fork).
pid_t QemuIoStart(const std::vector<std::string>& args, const std::vector<std::string>& cmds,
                  const std::string& out = "");
// QemuIoStart, waited for: true when qemu-io ran every command and ended well.
bool QemuIoRuns(const std::vector<std::string>& args, const std::vector<std::string>& cmds);
// The qemu-io arguments of export `name` at `port` with the identity in `dir`.
std::vector<std::string> ExportImageArgs(int port, const std::string& name, const std::string& dir);

// `n` commands of a guest's reads: 64 KiB each, over the first MiB in
// turn; each checks its bytes are all `pattern` (when 0 to 255) and is
// followed by a pause of `pause_ms` (when positive).
std::vector<std::string> ReadsOf64k(int n, int pattern, int pause_ms);
// The reads of 64 KiB in qemu-io's output file `out` that answered in
// full; -1 when one failed or read other bytes than it checked for.
// `longest` (when given): the longest of them, in ms.
int GoodReads(const std::string& out, double* longest = nullptr);

}  // namespace UlvoQXC::Testing
