// One disk of a guest's export proxy as nodes (qxc/export/proxy_node.h).
#include "qxc/export/proxy_node.h"

#include <syslog.h>

#include <functional>

#include "qxc/export/export_daemon.h"
#include "talvenor/log.h"

namespace UlvoQXC {

namespace {

constexpr char kFile[] = "proxy_node.cc";

bool NotThere(const std::string& err) {
  return err.find("not found") != std::string::npos ||
         err.find("Failed to find") != std::string::npos;
}

// The client node of `disk` other than `was` ("p..." and "q..." take turns).
std::string ClientNode(const std::string& disk, const std::string& was) {
  const std::string digits = ExportDaemons::NodeName(disk).substr(1);
  return (!was.empty() && was[0] == 'p' ? "q" : "p") + digits;
}

// How often, and how far apart, an export is asked for while its failure
// may pass: up to 5 s.
constexpr int kOpenTries = 20;
constexpr int kOpenPauseMs = 250;

// What QEMU's error `err` on opening an NBD export says for certain of the
// daemon that answered (QEMU 7.2's words).
ExportRefusal RefusalOf(const std::string& err) {
  // The server answered the export's name with NBD_REP_ERR_UNKNOWN.
  if (err.find("Requested export not available") != std::string::npos)
    return ExportRefusal::kNoExport;
  // The server took the TLS handshake through, then checked the client's
  // certificate against its authorisation and closed the connection
  // without a word: the first option over TLS finds it gone ("Failed to
  // read option reply: Cannot read from TLS channel: Software caused
  // connection abort", or the same cut by a reset). A daemon that is not
  // up yet refuses the connection or cuts it before TLS ("Failed to read
  // initial magic"); one that died in that very moment is taken for a
  // refusal, and the next follow asks it again.
  if (err.find("TLS channel") != std::string::npos && err.find("option") != std::string::npos)
    return ExportRefusal::kIdentity;
  return ExportRefusal::kNone;
}

// Opens export `d` as client node `node` with credentials `tls`; tried for
// up to 5 s, or, with `refused`, until the daemon there refuses for
// certain (which `*refused` tells).
bool OpenClient(Qmp* qmp, const ProxyDisk& d, const std::string& tls, const std::string& node,
                ExportRefusal* refused = nullptr) {
  Json::Value ret, b;
  std::string err;
  b["driver"] = "nbd";
  b["node-name"] = node;
  b["server"]["type"] = "inet";
  b["server"]["host"] = d.addr;
  b["server"]["port"] = std::to_string(d.port);
  // The name the repository host serves the disk to this host by.
  b["export"] = d.name.empty() ? d.disk : d.name;
  b["tls-creds"] = tls;
  // No reconnect delay: a request that meets a lost export fails back to
  // the guest's QEMU at once, which pauses the guest until the export
  // answers again (qxc/failover/guest_resume.h); the retried request
  // connects again. (With a delay, QEMU 7.2 held a guest's requests over a
  // TLS export that died far longer than the delay, unpaused and stalled.)
  // An export that was just announced may take a moment to take a client.
  ExportRefusal why = ExportRefusal::kNone;
  std::function<bool(const std::string&)> final;
  if (refused)
    final = [&why](const std::string& e) {
      why = RefusalOf(e);
      return why != ExportRefusal::kNone;
    };
  if (qmp->CallUntil("blockdev-add", b, &ret, &err, kOpenTries, kOpenPauseMs, final)) {
    if (refused) *refused = ExportRefusal::kNone;
    return true;
  }
  if (refused) *refused = why;
  if (why != ExportRefusal::kNone)
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] refused on port %d: %s; not tried again: %s",
                  kFile, __LINE__, d.disk.c_str(), d.port, ExportRefusalWords(why),
                  talvenor::LogText(err, 256).c_str());
  else
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] not reached on port %d: %s", kFile, __LINE__,
                  d.disk.c_str(), d.port, talvenor::LogText(err, 256).c_str());
  return false;
}

bool DelNode(Qmp* qmp, const std::string& node) {
  Json::Value ret, a;
  std::string err;
  a["node-name"] = node;
  return qmp->Call("blockdev-del", a, &ret, &err) || NotThere(err);
}

// The raw node of `disk` over client node `up` (`reopen`: it is there and
// takes `up` in place of its file).
Json::Value TopOptions(const std::string& disk, const std::string& up) {
  Json::Value r;
  r["driver"] = "raw";
  r["node-name"] = ProxyNodeTop(disk);
  r["file"] = up;
  return r;
}

// Serves the raw node of `disk` to its guest: an NBD export named by the
// disk id, at the node's present size.
bool ServeTop(Qmp* qmp, const std::string& disk) {
  Json::Value e, ret;
  std::string err;
  e["type"] = "nbd";
  e["id"] = ProxyNodeTop(disk);
  e["node-name"] = ProxyNodeTop(disk);
  e["name"] = disk;
  e["writable"] = true;
  if (qmp->Call("block-export-add", e, &ret, &err)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not served to its guest: %s", kFile, __LINE__,
                disk.c_str(), talvenor::LogText(err, 256).c_str());
  return false;
}

}  // namespace

const char* ExportRefusalWords(ExportRefusal r) {
  switch (r) {
    case ExportRefusal::kIdentity:
      return "the daemon there refused this host's identity (its authorisation)";
    case ExportRefusal::kNoExport:
      return "the daemon there has no export of that name for this host";
    case ExportRefusal::kNone:
      break;
  }
  return "";
}

// Opens the raw node of `disk` over its open client node `client` and
// serves it to the guest; `*up` names the client then. On a failure the
// nodes made are closed again (`done` words the log line).
static bool ServeOver(Qmp* qmp, const std::string& disk, const std::string& client, std::string* up,
                      const char* done) {
  Json::Value ret;
  std::string err;
  if (!qmp->Call("blockdev-add", TopOptions(disk, client), &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not %s in its proxy: %s", kFile, __LINE__, disk.c_str(),
                  done, talvenor::LogText(err, 256).c_str());
    DelNode(qmp, client);
    return false;
  }
  if (!ServeTop(qmp, disk)) {
    DelNode(qmp, ProxyNodeTop(disk));
    DelNode(qmp, client);
    return false;
  }
  *up = client;
  return true;
}

std::string ProxyNodeTop(const std::string& disk) { return ExportDaemons::NodeName(disk); }

bool ProxyNodeOpen(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up) {
  const std::string client = ClientNode(d.disk, "");
  if (!OpenClient(qmp, d, tls, client)) return false;
  return ServeOver(qmp, d.disk, client, up, "opened");
}

bool ProxyNodeMove(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up,
                   ExportRefusal* refused) {
  ExportRefusal why = ExportRefusal::kNone;
  if (refused) *refused = why;
  if (up->empty()) return false;
  const std::string client = ClientNode(d.disk, *up);
  // A client node of an earlier move that did not finish. (The disk stays
  // on the export it reaches: a daemon that refuses for certain is not
  // asked again.)
  if (!DelNode(qmp, client)) return false;
  if (!OpenClient(qmp, d, tls, client, &why)) {
    if (refused) *refused = why;
    return false;
  }
  Json::Value opts, ret;
  std::string err;
  opts["options"].append(TopOptions(d.disk, client));
  if (!qmp->Call("blockdev-reopen", opts, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not moved to port %d in its proxy: %s", kFile, __LINE__,
                  d.disk.c_str(), d.port, talvenor::LogText(err, 256).c_str());
    DelNode(qmp, client);
    return false;
  }
  const std::string old = *up;
  *up = client;
  // The former connection goes with its node; one that stays (an answer
  // lost) ends with the former export's daemon.
  if (!DelNode(qmp, old))
    talvenor::Log(LOG_WARNING, "%s:%d Disk [%s]: its former export's node stays in its proxy",
                  kFile, __LINE__, d.disk.c_str());
  return true;
}

bool ProxyNodeRenew(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up) {
  if (up->empty()) return false;
  // The slow part first, while the guest's export stays up: a new client
  // node (TCP, TLS, negotiation: it learns the export's present size). The
  // raw node cannot be reopened over it as for a move: a reopen flushes
  // through the former connection, which the export's growth cut.
  const std::string client = ClientNode(d.disk, *up);
  if (!DelNode(qmp, client) || !OpenClient(qmp, d, tls, client)) return false;
  // Then, back to back, the guest's export, the raw node and the former
  // client node go (the guest's connection is cut), and the raw node comes
  // back over the new client and is served again at the new size: the
  // export's name is missing only for those few commands. A client of
  // QEMU 7.2 that finds it missing tries again only 1 s later, then 2, 4,
  // 8 and 16 s (its connection thread's back-off), however soon it is back.
  if (!ProxyNodeClose(qmp, d.disk, *up)) {
    DelNode(qmp, client);
    return false;
  }
  up->clear();
  return ServeOver(qmp, d.disk, client, up, "opened again");
}

bool ProxyNodeClose(Qmp* qmp, const std::string& disk, const std::string& up) {
  if (!qmp->ExportDel(ProxyNodeTop(disk))) return false;
  if (!DelNode(qmp, ProxyNodeTop(disk))) return false;
  return up.empty() || DelNode(qmp, up);
}

}  // namespace UlvoQXC
