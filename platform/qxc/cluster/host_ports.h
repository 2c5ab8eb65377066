// This host's web ports as the other members know them: its Host record's
// "http_port" and "https_port", which every member reads before it calls
// this host (qxc/peer/sender.h), kept equal to the host settings of the same
// names, which apihost reads at its start.
//
// Thread safety: one store transaction per call; any thread.
#pragma once

namespace UlvoQXC {

// Writes the settings http_port (default 5000) and https_port (default
// 5001) into this host's Host record where the record names others, in one
// compared transaction (other members of the record are kept). A host start
// calls it, so that a port changed after the host joined reaches the other
// members. 1 when the record changed (logged with the old and new ports),
// 0 when it was current or this host has no Host record (outside any
// cluster, or removed), negative when the store could not be read or
// written. `was_https`, when given, gets the HTTPS port the record named
// before a change.
int HostPortsAnnounce(int* was_https = nullptr);

}  // namespace UlvoQXC
