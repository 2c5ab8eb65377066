// The QEMU processes of this host's guests, found and ended without the
// libvirt daemon: the fencer's road when the daemon does not answer in
// time (stopped, stuck or gone).
//
// The daemon keeps, for each active domain, its QEMU's pid in
// <LibvirtRunDir()>/qemu/<name>.pid and the domain's live definition in
// <LibvirtRunDir()>/qemu/<name>.xml (qxc/services/libvirt_env.h). A pid counts
// while any thread of its process has not exited (a killed QEMU whose first
// thread is a zombie may still have a write of another thread under way;
// only once every thread is gone has it let go of its files) and its
// command line names the guest ("guest=<name>"), so a pid reused by another
// program is never taken for the guest.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

struct GuestQemu {
  std::string name;        // the domain's name (a guest id)
  pid_t pid = 0;           // its running QEMU
  std::string definition;  // the daemon's live record of the domain ("" when unreadable)
};

// The running QEMU processes of this host's domains, by libvirt's pid files.
std::vector<GuestQemu> GuestQemusRunning();

// True while process `pid` runs the QEMU of domain `name`: a thread of it
// has not exited yet.
bool GuestQemuRuns(pid_t pid, const std::string& name);

// Ends the QEMU of domain `name` with SIGKILL and waits at most `wait_ms`
// for it to be gone. True once it no longer runs.
bool GuestQemuKill(pid_t pid, const std::string& name, int wait_ms);

}  // namespace UlvoQXC
