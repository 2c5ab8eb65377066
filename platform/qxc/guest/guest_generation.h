// The generation of a guest's instance: a fresh random value written by
// every start, HA recovery and migration end into the guest's record
// (member "instance_gen") and into its domain (a metadata element of our
// own namespace). A domain is the guest's current instance only when it
// runs on the host the record names and carries the record's generation:
// any other active domain of the guest is a leftover (an instance that
// paused or lost its host while another host took the guest over) and is
// never adopted, resumed or kept.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown.
//
// Thread safety: plain functions; the record calls are store transactions.
#pragma once

#include <string>

namespace UlvoQXC {

// The record member that holds the generation.
inline constexpr char kGuestGenMember[] = "instance_gen";
// The namespace of the domain's metadata element, and its prefix.
inline constexpr char kGuestGenNamespace[] = "urn:talvenor:guest-instance:1";
inline constexpr char kGuestGenPrefix[] = "tvinst";

// A new generation: 32 hex digits; "" when no random bytes can be had.
std::string GuestGenerationNew();

// The element stored as the domain's metadata for generation `gen`
// (without namespace: the daemon adds it), e.g. for virsh metadata --set.
std::string GuestGenerationElement(const std::string& gen);
// The <metadata> element a new domain's definition carries.
std::string GuestGenerationMetadataXml(const std::string& gen);
// The generation a domain definition (or the metadata element alone)
// carries; "" when it carries none.
std::string GuestGenerationOfXml(const std::string& xml);

// What the record says of the guest's instance.
struct GuestInstanceRecord {
  std::string host;          // host_id ("" until the guest has a host)
  std::string generation;    // "" before the first start that wrote one
  std::string migrate_dest;  // the host a migration under way goes to
};
// 0 with the record's facts; -ENOENT without the record; -EIO otherwise.
int GuestInstanceRecordGet(const std::string& id, GuestInstanceRecord* rec);

// Writes a new generation into the record while it names `host`: 0 with
// the generation in `gen`; -EPERM when the record names another host;
// -ENOENT without the record; -EIO on a store or random failure.
int GuestGenerationRenew(const std::string& id, const std::string& host, std::string* gen);

// What to do with an active domain of a guest found on host `self`.
enum class DomainVerdict {
  kCurrent,  // the record's own instance: the host and generation match
  kSpare,    // not this host's to judge: a migration under way lands here
             // (the record names this host as its destination), or the
             // record names no host yet
  kStale,    // a leftover: destroyed, never adopted or resumed
};
DomainVerdict GuestDomainJudge(const GuestInstanceRecord& rec, const std::string& self,
                               const std::string& domain_gen);

}  // namespace UlvoQXC
