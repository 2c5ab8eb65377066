// Guest instances as this host's own libvirt daemon sees them
// (qxc/services/libvirt_env.h): the daemon client used by the instance calls, and
// the instance status of one guest or of every guest of this host.
//
// A guest has an instance here when this host's daemon holds a domain named
// by the guest id (its definition in <root>/etc/libvirt/qemu/<id>.xml), or
// when the host-local instance marker says so (records.h, vgInstSet; hosts
// that run guests without a domain of their own).
//
// Nothing is thrown; every call answers a number or fills its out value.
//
// Thread safety: each call runs virsh (a process of its own, argv, no
// shell) or reads files; any thread, any process.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace UlvoQXC {

// Runs virsh against this host's daemon with root ids (argv, no shell, as
// qxc/local/run.h runs a child): its exit code, its answer (standard
// output, at most 1 MiB) in `out`, its error text (standard error) in
// `err`.
int VirshRun(const std::vector<std::string>& args, std::string* out = nullptr,
             std::string* err = nullptr);

// True when this host's daemon listens on its socket (a connection, no
// program started; virsh asks where the socket's path does not fit an
// address); else starts it (service "libvirtd") and waits up to 15 s for
// it to answer virsh. False at once, nothing started, while the host is
// stopped (qxc/services/service.h, HostStopped).
bool LibvirtDaemonUp();

// True when this host's daemon holds a definition of the guest's domain.
bool vgInstDefined(const std::string& id);

// Instance status of a guest on this host: 1 the domain is active (running,
// paused, shutting down) or the instance marker is set without a domain,
// 0 the domain is defined but shut off, -1 the guest has no instance on
// this host, -2 the daemon could not be asked or the id is not a UUID.
int vgInstStatus(const std::string& id);

// The instance status of each guest of `ids` (by id), each as
// vgInstStatus gives it; the daemon is asked once (`virsh list`) where more
// than one of them has a domain here.
std::map<std::string, int> vgInstStatusOf(const std::vector<std::string>& ids);

// True while the QEMU process of the guest's domain runs here: the pid
// file the daemon keeps for it (<root>/run/libvirt/qemu/<id>.pid) names a
// live process that carries the guest's name. Asks no daemon; false says
// nothing of the domain's state (ask vgInstStatus).
bool vgInstQemuRuns(const std::string& id);

// Every guest instance of this host: `statuses` becomes an object mapping
// each guest id that names a domain (or has an instance marker) to its
// vgInstStatus. 0, or -1 when the daemon could not be asked.
int vgInstStatusAll(Json::Value& statuses);

// 1 when any guest instance runs on this host.
int vgInstStatusAll();
// Marks a guest instance running (true) or not on this host.
int vgInstSet(const std::string& id, bool running);

// Attached: the disk (a record object with "vdisk_id") is in use: its
// guest runs on this host, or its export (vDisk part "export_ready")
// admits another host (a guest running or migrating there, a host that
// loaded it).
bool IsvDiskAttached(const Json::Value& vdisk);
// True while any disk of this host's repositories is attached.
bool IsvDiskAttached();
bool IsvNicAttached();
// Ends the loads of the disk by other hosts (their requests for its
// export, vDisk part "export_want") unless its guest runs or migrates;
// then 0 once the disk is no longer attached (IsvDiskAttached), -EBUSY
// while it is, -ENOENT for an unknown disk, -EIO when a request could not
// be removed.
int vDiskDetach(const std::string& id);

// Removes the domain definition of a guest that is not running here (its
// NVRAM file stays). 0 also when there was none; -1 on failure.
int vgInstUndefine(const std::string& id);

}  // namespace UlvoQXC
