#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace UlvoQXC {

// The uid and gid the QEMU of guest `guest_id` runs as on every host: its
// own, kept in its record, shared with no other guest of the cluster and
// with no account of the host. False (logged) when the guest has none and
// none can be given to it.
bool GuestQemuIds(const std::string& guest_id, uid_t* uid, gid_t* gid);

// Gives back the id of guest `guest_id`, whose record is being deleted:
// its claim goes while it names the guest (an id a copied record names
// stays its holder's). True when the guest holds no claim any more
// (also when it never had one); false, logged, on a store failure.
bool GuestQemuIdsRelease(const std::string& guest_id);

// The range guests' ids are given from: host settings guest_uid_base
// (default 1500000000) and guest_uid_count (default 1000000). False with a
// reason in *error when they are no numbers, leave 32 bits, or the range
// holds an account or a group of this host. Its last id is no guest's: the
// accelerator probe runs as it (qxc/guest/guest_accel.h).
bool GuestUidRange(uint64_t* base, uint64_t* count, std::string* error);

// The <seclabel> element that makes the daemon run a domain's QEMU as
// `uid`:`gid` and leave every file's owner as it is (relabel='no': what
// QEMU must open is granted by qxc/guest/guest_grants.h).
std::string GuestSeclabelXml(uid_t uid, gid_t gid);

// Puts the seclabel of guest `guest_id` into the domain definition `xml`
// (replacing any DAC seclabel it holds), before </domain>. False when the
// guest has no ids or the text holds no </domain>.
bool GuestSeclabelSet(const std::string& guest_id, std::string* xml);

}  // namespace UlvoQXC
