// Guests stopped to keep one writer run again once the fault is over.
//
// Whoever stops a guest for the one-writer rule rather than because
// someone asked for that guest's stop notes it on this host just before it
// stops it (a note whose instance still runs here when it is read is
// dropped): the fencer of a host whose lease lapsed
// (qxc/failover/guest_fence.h), a host stop that shuts down a guest whose
// live move away failed (qxc/migration/host_stop.h), and a live move that
// failed and left the guest running nowhere. The note is kept durably:
// <root>/var/lib/talvenor/qxc/run-again, one "<guest id> <generation>
// <by>" a line (generation "-" when unknown), so the note outlives the
// outage, a restart of the agent and one of the host. The store may be
// out of reach at that moment.
//
// Once this host holds its lease again (GuestRunAgainPass, from the
// fencer's store side) each note becomes a mark in the guest's record, in
// one transaction and only while the record still names this host, the
// noted instance and no migration: object field "run_again" {"host": this
// host, "gen": the instance stopped, "by": who stopped it, "at": epoch
// seconds}. A note whose record names another host (HA recovery took the
// guest elsewhere meanwhile) or another instance is dropped. Then every
// guest whose mark names this host and whose record says off here (its stop
// recorded by the guest event service) is powered on here, once, through
// this host's own "poweron" with the mark's generation, which starts it
// only while the mark is still there; the mark goes once it runs (a start
// that failed is tried again after a wait doubling from 2 s up to a
// minute, logged once). A guest
// that runs again as another instance (someone started it) loses its mark,
// and so does one recorded running as the marked instance while its QEMU
// runs on here (marked while this host was cut off but alive).
//
// A live move whose source lapsed while its destination does not run the
// guest ends off with a mark naming the source
// (qxc/failover/domain_reconcile.h, qxc/failover/ha.h).
//
// Elsewhere: while the host lacks its heartbeat, HA recovery
// (qxc/failover/ha.h) takes a guest of an HA group whose mark names the
// lapsed host as it takes one recorded running there; its hand-over drops
// the mark.
//
// An administrator's power-off or shutdown drops both the note and the
// mark (GuestRunAgainForget): a guest someone stopped is never started
// again by this. It also records the instance it stopped in the record
// (object field "run_again_refused": {"gen": the record's instance_gen
// then, "at": epoch seconds, "host": the host that recorded the stop}), in
// the transaction that drops the mark: a note of that instance that a
// fencer writes after the stop, within the time a stop may take (the
// guests' shutdown time-out and a minute: the two raced), becomes no mark.
// A note written later is a stop of its own (the guest ignored a shutdown
// and ran on). The two times are compared only when the noting host
// recorded the stop too (one clock; a field without "host", of an older
// record, counts as its own): a stop of that instance recorded by another
// host wins whenever the note was written. Each note line ends with the epoch
// seconds it was written ("<id> <gen> <by> <at>"; a line without them
// counts as within). A stop asked while the store is out of reach
// (GuestRunAgainForgetNote) keeps the instance it stopped in the notes file
// instead (a line "<id> <gen of the QEMU running here, or -> admin <at>"):
// a note of that instance written after it, within that time, is refused,
// or dropped by the next pass, which then drops that line too.
//
// Thread safety: any thread, any process of the host (the notes file is
// changed under a file lock).
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// The Guest object's field of the mark.
inline constexpr char kRunAgainMark[] = "run_again";
// The Guest object's field of the instance an administrator stopped
// ({"gen", "at"}).
inline constexpr char kRunAgainRefused[] = "run_again_refused";
// Who stopped a guest, as notes and marks say.
inline constexpr char kRunAgainByFence[] = "fence";
inline constexpr char kRunAgainByStop[] = "stop";  // a host stop whose move failed
inline constexpr char kRunAgainByMove[] = "move";  // a failed or unfinished live move

// Notes that instance `gen` ("" unknown) of guest `id` was stopped here by
// `by` and must run again. True once the note is on disk.
bool GuestRunAgainNote(const std::string& id, const std::string& gen, const std::string& by);

// The guests noted on this host (their ids).
std::vector<std::string> GuestRunAgainNoted();

// Drops this host's note of guest `id` and the mark of its record (an
// administrator stopped it). 0, or negative when the record could not be
// changed.
int GuestRunAgainForget(const std::string& id);

// Drops this host's note of guest `id` only, for a stop asked while the
// store is out of reach (a mark needs the lease, so none was made since),
// and keeps the stop of the instance running here against later notes.
// 0, or negative when the notes could not be written.
int GuestRunAgainForgetNote(const std::string& id);

// The mark that guest instance `gen` stopped on `host` by `by` must run
// again there (or by HA recovery), stamped now.
Json::Value GuestRunAgainMarkMake(const std::string& host, const std::string& gen,
                                  const std::string& by);

// True when the guest object `o` carries a mark naming host `host`.
bool GuestRunAgainMarkedFor(const Json::Value& o, const std::string& host);

// The guests whose record marks them to run again on this host, read
// through the store reads of the caller (a snapshot view in scope serves
// them).
std::vector<std::string> GuestRunAgainMarkedHere();

// One pass, while this host holds its lease and is not in maintenance (a
// host stop under way, or not started since: its notes wait, as the
// guests it shuts down may still run meanwhile): the notes become marks, and
// the marked guests of this host (`marked`, and those of the notes) that
// are off here are started. The number started.
int GuestRunAgainPass(const std::vector<std::string>& marked);

}  // namespace UlvoQXC
