// The account of the disk exports' storage daemons, and the files it
// reaches.
//
// The daemons never run as root: each runs as the export account (host
// setting export_user, default "tvexport", a system account with a group
// of its own, no home and no shell, made at host start when the default is
// missing), with that group alone and no capabilities. The disks stay
// root's (0600, in folders of 0750 or tighter); while a disk is exported
// the account holds a POSIX ACL entry rw on its file and search on the
// folders on the way to it that it could not search yet, and loses them
// when the export ends. The export's server key is the only key it reads
// (root:<its group>, 0640, in a folder of 0750).
//
// Thread safety: plain functions.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

inline constexpr char kExportUser[] = "tvexport";
// The account of the guests' export proxies (qxc/export/export_proxy.h).
inline constexpr char kExportClientUser[] = "tvnbdclient";

// The export account's ids: the name in export_user (or "uid[:gid]"),
// made when it is the default and missing. -EACCES when it cannot be
// found or made, or when it is root, or also the account of the front's
// workers (worker_user), of the guests' QEMU (qemu_user) or of the
// converter (converter_user): a file lent to it must reach nothing else.
int ExportAccount(uid_t* uid, gid_t* gid);

// The export proxies' account (host setting export_client_user, default
// "tvnbdclient"), made like the export account; refused (-EACCES) when it
// is root or also the export account, the front's workers', the guests'
// QEMU's or the converter's: the export-client key it reads reaches
// nothing else.
int ExportClientAccount(uid_t* uid, gid_t* gid);

// Lets `uid` read and write the regular file `file` (an ACL entry
// u:<uid>:rw; the file is opened without following a link) and search
// each folder from "/" down to it that it cannot search yet (u:<uid>:x).
// Folders are walked without following links. False on failure (logged).
bool ExportAccessGrant(const std::string& file, uid_t uid, gid_t gid);

// Lets `uid` search each folder from "/" down to `dir`, `dir` included.
bool ExportSearchGrant(const std::string& dir, uid_t uid, gid_t gid);

// Takes `uid`'s entry off `file` (when it is a regular file) and off every
// folder on the way to it that leads to none of `keep` (paths the account
// still reaches); a file or folder left with no named entry gets its plain
// mode back. True when nothing of it is left there.
bool ExportAccessRevoke(const std::string& file, uid_t uid, const std::vector<std::string>& keep);

// True when `uid` holds an ACL entry on `path` (a test's and a sweep's
// question).
bool ExportAccessHeld(const std::string& path, uid_t uid);

}  // namespace UlvoQXC
