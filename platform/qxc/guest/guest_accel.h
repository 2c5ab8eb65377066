// How this host's guests run: with KVM, or emulated.
//
// Host setting guest_accel chooses: "kvm", "tcg" (emulation) or "auto" (the
// default). "auto" takes KVM only where a guest's QEMU, under ids like a
// guest's, actually runs under it: a /dev/kvm that opens proves nothing (a
// nested hypervisor may open it and then stop every guest in early boot).
// The proof is a probe: a tiny firmware that must reach its exit port, then
// the host's kernel (setting accel_probe_kernel, by default the newest
// /boot/vmlinuz-*) that must boot to its end and ask for a reboot, each
// run by QEMU (setting qemu_system_bin) as the probe's id (the last id of
// the guests' range, which no guest is given) with /dev/kvm granted to it
// for the run alone.
//
// The choice is made once for each start of the host's libvirt daemon (and
// again when the setting changes), logged with its reason, and kept in
// <root>/run/talvenor/guest-accel.json for every process of the host.
//
// Thread safety: safe from any thread and process of the host; one probe
// runs at a time (on the machine: probes of several hosts hold /dev/kvm's
// lock in turn).
#pragma once

#include <string>

namespace UlvoQXC {

struct GuestAccelChoice {
  bool kvm = false;     // domains are defined type kvm (else qemu)
  bool ok = true;       // false: guests cannot start here (setting kvm, KVM unusable)
  std::string setting;  // "auto", "kvm" or "tcg"
  std::string reason;   // the choice and why, in words
};

// The choice for this host's guests now (made by the first caller after a
// daemon start, which may take the probe's few seconds).
GuestAccelChoice GuestAccelNow();

// The probe alone, for `device` (normally /dev/kvm): true when a guest ran
// under it; false with the reason in *why.
bool GuestAccelProbe(const std::string& device, std::string* why);

// The id the probe runs as; false when the guests' range is unusable.
bool GuestAccelProbeIds(uid_t* uid, gid_t* gid);

}  // namespace UlvoQXC
