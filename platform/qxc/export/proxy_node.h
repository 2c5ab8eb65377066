// One disk of a guest's export proxy (qxc/export/export_proxy.h) as nodes
// of the proxy's storage daemon: the NBD client of the repository host's
// export ("p" or "q" and 30 hex digits of the disk id) under a raw node
// ("n" and the same digits) that the guest's own export serves.
//
// The client node can be swapped under the raw one while the guest stays
// connected (blockdev-reopen of the raw node with the new client as its
// file: requests under way finish on the old connection, the next ones
// take the new one), so a disk moves to another port of the repository
// host, or to new TLS credentials, without one failed request and without
// pausing its guest. A proxy of an older layout (the export on the client
// node itself) cannot move that way.
//
// Every call answers true on success; nothing is thrown.
//
// Thread safety: calls for one proxy are serialised by the caller.
#pragma once

#include <string>

#include "qxc/export/export_proxy.h"
#include "qxc/export/qmp_client.h"

namespace UlvoQXC {

// What a daemon that answered said for certain when an export was not
// reached through it.
enum class ExportRefusal {
  kNone,      // nothing certain: nothing listened yet, a connection was cut...
  kIdentity,  // its authorisation refused this host's identity
  kNoExport,  // it serves no export of that name (to this host)
};
// The refusal in words ("" for kNone).
const char* ExportRefusalWords(ExportRefusal r);

// The node the guest's export serves: "n" and 30 hex digits of the disk id.
std::string ProxyNodeTop(const std::string& disk);
// Opens export `d` as a client node with the credentials object `tls`,
// the raw node over it and the guest's export of it (named by the disk
// id). `up`: the client node's name.
bool ProxyNodeOpen(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up);
// Moves the disk's client node `*up` to export `d` with credentials `tls`:
// a new client node is opened, the raw node reopened over it, and the old
// one closed (its connection with it). `*up` names the new one. False,
// with the disk left as it was, when the new export cannot be reached:
// tried for up to 5 s while the failure may pass (nothing listens yet, a
// connection was cut), given up at once when the daemon there refused for
// certain (its authorisation refused this host's identity, or it has no
// export of that name), which `refused` (when given) then tells.
bool ProxyNodeMove(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up,
                   ExportRefusal* refused = nullptr);
// Serves the disk at the size export `d` has now (one that grew): a new
// client node is opened first (the guest stays connected meanwhile), then
// the guest's export, the raw node and the former client node are closed
// (the guest's connection cut) and the raw node is opened over the new
// client and served again at once, at the new size; the guest's QEMU
// learns the size when it connects again. `*up` names the client node the
// disk has afterwards ("" when none). False when a step failed (the disk
// may then not be served: the caller drops and opens it again).
bool ProxyNodeRenew(Qmp* qmp, const ProxyDisk& d, const std::string& tls, std::string* up);
// Closes the guest's export of the disk and its nodes (`up` "" for a
// proxy of the older layout, whose top node is its client).
bool ProxyNodeClose(Qmp* qmp, const std::string& disk, const std::string& up);

}  // namespace UlvoQXC
