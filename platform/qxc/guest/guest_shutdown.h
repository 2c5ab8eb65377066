// Shutting down the guests of this host for the cluster: before the host
// leaves, stops its services or its repositories go away.
//
// Thread safety: one caller at a time per host.
#pragma once

namespace UlvoQXC {

// Seconds a guest gets to shut itself down before it is powered off: host
// setting guest_shutdown_timeout (60).
long GuestShutdownTimeout();

// Shuts down the guest instances running on this host (only those of
// guests assigned to other hosts with `remote_only`): each domain is asked
// by ACPI (again every 10 s), and one still running after host setting
// guest_shutdown_timeout seconds (60) is powered off (destroyed); each
// guest gone is recorded off as a power-off records it (state 0 and "off",
// shutdown reason 2, no instance marker). Without `remote_only` every other
// member host is then asked ("repo_shutdown") to shut down its guests on
// this host's repositories; those still on after guest_shutdown_timeout
// seconds (and a little for the request) are powered off through their
// host. 0 when all went off; -EBUSY when a guest is left running, -EIO
// when the daemon or another host could not be asked; the
// "guest_shutdown" fault code.
int vgCtrlShutdownGuestAndRepo(bool remote_only);

}  // namespace UlvoQXC
