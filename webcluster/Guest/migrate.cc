// Live migration of "ULVO.QXC.Guest": migrate, migrate_start and the
// destination's resource requests.
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Guest/guest.h"
#include "Guest/move_util.h"
#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/failover/guest_run_again.h"
#include "qxc/failover/guest_whereabouts.h"
#include "qxc/failover/ha.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/services/instance.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXCWebAPI {
namespace {

using guestmove::GuestLock;
using UlvoQXC::Utils::isUUID;
namespace _k = UlvoQXC::DB::_k;

constexpr const char* kFile = "migrate.cc";
// Progress is counted from 0 at "Start" to 4 at "Finish"; preparing the destination is 1,
// migrating 2 and source cleanup 3.
constexpr int kSteps = 4;

// Empties the CD-ROM slots of a general guest before it leaves: stored
// first, then ejected from the running domain's drives (their files are
// this host's). 0 or -1.
int DetachIsoImages(const std::string& id, const Json::Value& conf) {
  if (!conf.isMember(_k::is_general_vm) || !conf[_k::is_general_vm].asBool()) return 0;
  const Json::Value& iso = conf[_k::iso_images];
  if (!iso.isArray()) return 0;
  Json::Value emptied(Json::arrayValue);
  bool changed = false;
  for (const auto& e : iso) {
    // An entry that is not a string counts as a change too, so it is normalised along with mounted
    // images. ["unmounted", "a.iso"] gives changed = true and two "unmounted" slots; the number of
    // slots stays the same.
    changed = changed || !(e.isString() && e.asString() == "unmounted");
    emptied.append("unmounted");
  }
  if (!changed) return 0;
  int rc = 0;
  // When FaultTake yields a result for this name, that result replaces the rest of the function:
  // neither the save nor the eject runs.
  if (UlvoQXC::FaultTake("vgConfIsoImagesSet", &rc)) return rc == 0 ? 0 : -1;
  // One transaction that compares the record read: nothing else of it is
  // written back.
  Json::Value now;
  // Only iso_images is replaced. The copy kept in `now` is the record as updated, which the eject
  // below needs instead of the caller's older conf.
  if (UlvoQXC::UpdateRecordObject(UlvoQXC::DB::DashCate::Guest, id, [&](Json::Value& o) {
        o[_k::iso_images] = emptied;
        now = o;
        return 0;
      }) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to save guest [%s] iso images config", kFile, __LINE__,
                  id.c_str());
    return -1;
  }
  if (UlvoQXC::vgInstUpdateIsoImages(id, now) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d vgInstUpdateIsoImages fail in guest [%s].", kFile, __LINE__,
                  id.c_str());
    return -1;
  }
  return 0;
}

// Unplugs the guest's USB devices; 0, or -1 after saving what was unplugged.
int DetachUsbs(const std::string& id) {
  // The record is read here instead of being passed in, so it already includes what
  // DetachIsoImages stored just before.
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0) return -1;
  if (!conf[_k::usbs].isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest object (%s) error.", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(conf), 1024).c_str());
    return -1;
  }
  std::vector<std::string> usbs;
  // A non-string entry becomes an empty string instead of being skipped, so the vector keeps one
  // entry per slot and can be written back whole.
  for (const auto& u : conf[_k::usbs]) usbs.push_back(u.isString() ? u.asString() : "");
  bool changed = false;
  for (auto& u : usbs) {
    if (u == "unmounted") continue;
    if (UlvoQXC::UsbHotUnplug(id, u) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to hotunplug usb(%s) for guest(%s).", kFile, __LINE__,
                    u.c_str(), id.c_str());
      // Devices unplugged before the failure are gone from the domain, so the record must say so.
      // With slots a and b where b fails, ["unmounted", "b"] is saved and -1 returned; if the
      // first device fails, nothing has changed and nothing is written.
      if (changed && UlvoQXC::vgConfUsbAtomicSet(id, usbs) < 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to set usbs for guest(%s).", kFile, __LINE__,
                      id.c_str());
      return -1;
    }
    u = "unmounted";
    changed = true;
  }
  if (changed && UlvoQXC::vgConfUsbAtomicSet(id, usbs) < 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to set usbs for guest(%s).", kFile, __LINE__, id.c_str());
  return 0;
}

// The migration check. Another host's free capacity is known only to that
// host: when the check cannot run for that reason alone (guest and Host
// record readable), the destination's own resource preparation decides.
int CheckMigration(const std::string& id, const std::string& host, std::vector<int>& checks) {
  int rc = UlvoQXC::vgCheckMigration(id, host, checks);
  // A check that ran keeps its findings in `checks`, and a failed check against this host stays a
  // failure, since the local capacity can be known.
  if (rc == 0 || host == UlvoQXC::DB::DBLocalhostID()) return rc;
  Json::Value conf, rec;
  // If either record cannot be read, the failure may have another cause than unknown capacity, so
  // the original code is returned.
  if (UlvoQXC::vgConfGet(id, conf) != 0 ||
      UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Host, host).Get(rec, _k::object) != 0 ||
      !rec.isObject())
    return rc;
  talvenor::Log(LOG_WARNING, "%s:%d Capacity of host [%s] is checked by its resource preparation",
                kFile, __LINE__, host.c_str());
  // Migrate refuses the move when `checks` is not empty, so entries left by the failed check must
  // go. A destination without room then shows up as a failed "resprepare", error 906.
  checks.clear();
  return 0;
}

// Puts the state back from migrating to running (logged on failure).
void StateBack(const std::string& id, int line, const char* message) {
  // `message` is a printf format that receives the file, the caller's line and the guest id, in
  // that order. The line is passed in so that the log points to the failed step and not to this
  // helper.
  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestMigrating, UlvoQXC::kGuestRunning) < 0)
    talvenor::Log(LOG_ERR, message, kFile, line, id.c_str());
}

// A move that failed and left the guest running nowhere (its QEMU here
// ended, the destination answered that it runs none): the guest was not
// stopped by anyone's wish, so it is noted to run again here, once
// (qxc/failover/guest_run_again.h). A destination that cannot be asked
// leaves it off: the record is not guessed at.
void NoteIfLeftOff(const std::string& id, const std::string& dest) {
  // A QEMU still running here means the guest survived the failed move, so there is nothing to
  // note.
  if (UlvoQXC::vgInstQemuRuns(id)) return;
  UlvoQXC::GuestInstanceHere there;
  std::string why;
  // Both conditions guard against running the guest twice: a failed query leaves `why` as the
  // logged reason, while an active domain at the destination means it may be running there.
  if (UlvoQXC::GuestInstanceOnHost(id, dest, &there, &why) != 0 || there.active) {
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] runs nowhere here after its failed move: not "
                  "started again (%s)", kFile, __LINE__, id.c_str(),
                  there.active ? "its destination holds a domain of it" : why.c_str());
    return;
  }
  Json::Value conf;
  // An unreadable record or a generation that is not a string gives an empty generation; the note
  // is still attempted with it.
  const std::string gen = UlvoQXC::vgConfGet(id, conf) == 0 &&
                                  conf[UlvoQXC::kGuestGenMember].isString()
                              ? conf[UlvoQXC::kGuestGenMember].asString()
                              : "";
  if (UlvoQXC::GuestRunAgainNote(id, gen, UlvoQXC::kRunAgainByMove))
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] was left off by its failed move: it starts "
                  "again here", kFile, __LINE__, id.c_str());
}

}  // namespace

// Sends "resprepare" or "resdestroy" to the host and reduces the answer to 0 or -1. Migrate uses
// the first before the move and the second to undo it when the move fails.
int RemoteGuestResource(const std::string& host_id, const std::string& guest_id, bool prepare) {
  Json::Value p;
  p["guest_id"] = guest_id;
  UlvoDRCore::Response r = guestmove::Send(host_id, "ULVO.QXC.Guest",
                                                prepare ? "resprepare" : "resdestroy", p);
  return r.isSuccess() ? 0 : -1;
}

// Hands the work to a polling task that runs wrapperMigrate, so the caller follows the steps
// Migrate publishes. The attributes are set before Start, which launches the task with them.
void GuestAPI::MigrateStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperMigrate, nullptr);
}

void GuestAPI::wrapperMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  Migrate(request, response);
}

// Validates, locks, empties the devices, marks the guest as migrating, prepares the destination,
// moves and cleans up. Until the move succeeds, a failure after the state change undoes the steps
// in reverse order; after it, problems are only logged because the guest already lives on the
// destination.
void GuestAPI::Migrate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(guestmove::Tag(kFile, "Migrate", __LINE__));
  Json::Value record(Json::objectValue);
  guestmove::Step(response, record, "Start", kSteps, 0);
  // Returns void, so `return fail(...)` logs, sets the error and leaves the handler in one
  // statement. Where a rollback must follow, it is called without return.
  auto fail = [&](int code, int line, const char* fmt, const std::string& a = "",
                  const std::string& b = "") {
    talvenor::Log(LOG_ERR, fmt, kFile, line, a.c_str(), b.c_str());
    response->SetError(code, Json::Value());
  };

  auto guest_p = request->GetAndCheckString("guest_id");
  auto host_p = request->GetAndCheckString("host_id");
  if (guest_p.IsInvalid() || !isUUID(guest_p.Get())) return fail(402, __LINE__, "%s:%d Wrong guest param");
  if (host_p.IsInvalid() || !isUUID(host_p.Get())) return fail(402, __LINE__, "%s:%d Wrong host param");
  const std::string id = guest_p.Get();
  const std::string host = host_p.Get();

  // -1 means the check itself failed and gives 500; -2 means the host is outside the guest's HA
  // group and gives 402.
  int ha = UlvoQXC::haCheckInHostList(id, host);
  if (ha == -1)
    return fail(500, __LINE__, "%s:%d Failed to check if host[%s] is in guest[%s]'s ha_group.",
                host, id);
  if (ha == -2)
    return fail(402, __LINE__, "%s:%d Guest[%s] has enalbed HA, can't move to non HA dst host[%s]",
                id, host);
  // The status and state are read only after this lock is obtained, so the decisions below rest on
  // values read under it.
  if (guestmove::LockGuest(lock, id, false) != 0)
    return fail(403, __LINE__, "%s:%d Failed to lock guest [%s]", id);

  int status = UlvoQXC::vgInstDetailStatus(id);
  if (status < 0) return fail(999, __LINE__, "%s:%d Cannot get guest status");
  if (status == 7)
    return fail(943, __LINE__, "%s:%d Failed to migrate since the guest is suspended [%s]", id);
  if (status != 1) {
    // No running domain here. Only a guest that is off moves by its
    // record: one that runs (on another host, or being migrated) stays.
    int state = 0;
    if (UlvoQXC::vgConfStateGet(id, state) != 0)
      return fail(500, __LINE__, "%s:%d Failed to get guest state [%s]", id);
    if (state != UlvoQXC::kGuestOff) {
      talvenor::SetReason("Guest [" + id + "] is " + UlvoQXC::GuestStateText(state) +
                          " but has no running domain here");
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] in state [%d] has no running domain here", kFile,
                    __LINE__, id.c_str(), state);
      response->SetError(909, Json::Value());
      return;
    }
    // An off guest has no memory to transfer, so changing the host in its record is the whole
    // move: the destination is not contacted and progress jumps from 0 to 4.
    if (UlvoQXC::vgConfHostSet(id, host) != 0)
      return fail(500, __LINE__, "%s:%d Failed to set guest [%s] to host [%s]", id, host);
    guestmove::Step(response, record, "Finish", kSteps, 4);
    return;
  }

  std::string self = UlvoQXC::DB::DBLocalhostID();
  // A failed lookup is reported through the returned string, so it must be ruled out before the
  // comparison with the destination.
  if (self == UlvoQXC::DB::kErrorPath)
    return fail(500, __LINE__, "%s:%d Failed to get local host id");
  if (host == self)
    return fail(918, __LINE__, "%s:%d Guest [%s] attempting to migrate to localhost", id);
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) return fail(500, __LINE__, "%s:%d Guest [%s]", id);
  // A running domain is not enough: a guest whose record says migrating is refused here with 909,
  // so a second move cannot start on top of the first.
  if (state != UlvoQXC::kGuestRunning) {
    talvenor::SetReason("Guest [" + id + "] is not running: it is " +
                        UlvoQXC::GuestStateText(state));
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] is requested migrating while state [%d] not suitable",
                  kFile, __LINE__, id.c_str(), state);
    response->SetError(909, Json::Value());
    return;
  }
  std::vector<int> checks;
  // A check that could not run gives 909, whereas one that ran and found obstacles gives 916
  // below, with the first obstacle in the log.
  if (CheckMigration(id, host, checks) != 0)
    return fail(909, __LINE__, "%s:%d Guest [%s] failed migration check to host [%s]", id, host);
  if (!checks.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] migration to host [%s] blocked, first=[%d]", kFile,
                  __LINE__, id.c_str(), host.c_str(), checks[0]);
    response->SetError(916, Json::Value());
    return;
  }
  if (UlvoQXC::vgAuthUpdate() != 0) talvenor::Log(LOG_ERR, "%s:%d Failed to update auth", kFile, __LINE__);

  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] config", kFile, __LINE__, id.c_str());
    return fail(932, __LINE__, "%s:%d Guest [%s] failed to detach cdrom iso before migrate.", id);
  }
  // From here on the guest itself is changed. The later failure paths restore the state and the
  // destination mark, but do not put images or USB devices back.
  if (DetachIsoImages(id, conf) != 0)
    return fail(932, __LINE__, "%s:%d Guest [%s] failed to detach cdrom iso before migrate.", id);
  if (DetachUsbs(id) != 0)
    return fail(937, __LINE__, "%s:%d Guest [%s] failed to detach usb before migrate.", id);

  UlvoQXC::MIGRATION_LIMIT limit;
  if (UlvoQXC::vgInstMigrationLimitCheck(id, host, limit) != 0)
    return fail(909, __LINE__, "%s:%d Guest [%s] failed to check migration limit", id);
  if (limit.limited != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] hit migration limit: %d", kFile, __LINE__, id.c_str(),
                  limit.limited);
    response->SetError(923, Json::Value());
    return;
  }

  talvenor::Log(LOG_INFO, "%s:%d Start migrating guest [%s] to host [%s]", kFile, __LINE__,
                id.c_str(), host.c_str());
  guestmove::Step(response, record, "Preparing destination resource", kSteps, 1);
  // Failures above this line need no state rollback; those between here and the end of the move
  // must call StateBack, or the guest would stay marked as migrating.
  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestRunning, UlvoQXC::kGuestMigrating) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set state [%s]", id);
  if (UlvoQXC::vgConfMigrateDestSet(id, host) != 0) {
    fail(500, __LINE__, "%s:%d Failed to set migration dest");
    StateBack(id, __LINE__, "%s:%d Failed to rollback guest state");
    return;
  }
  // Here the destination accepts or refuses the guest on its own capacity. On refusal the mark is
  // cleared before the state goes back to running.
  if (RemoteGuestResource(host, id, true) != 0) {
    fail(906, __LINE__, "%s:%d Failed to prepare remote host [%s] for guest [%s]", host, id);
    UlvoQXC::vgConfMigrateDestClear(id);
    StateBack(id, __LINE__, "%s:%d Failed to rollback guest state");
    return;
  }

  guestmove::Step(response, record, "Migrating", kSteps, 2);
  if (UlvoQXC::vgInstMigrate(id, host) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to migrate [%s] to [%s]", kFile, __LINE__, id.c_str(),
                  host.c_str());
    // The undo runs in reverse: destination resources, mark, state. NoteIfLeftOff comes last
    // because it looks at what is really running once the record is restored.
    RemoteGuestResource(host, id, false);
    UlvoQXC::vgConfMigrateDestClear(id);
    StateBack(id, __LINE__, "%s:%d Failed to set guest [%s] on");
    NoteIfLeftOff(id, host);
    response->SetError(909, Json::Value());
    return;
  }

  guestmove::Step(response, record, "Cleanup source resource", kSteps, 3);
  if (UlvoQXC::vgResDestroy(id, true) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed freeing resource guest [%s]", kFile, __LINE__, id.c_str());
  bool local = true;
  // Checks up to 91 times with 90 one-second sleeps between them, so the last sleep is followed by
  // a final check. `local` stays true only if that last check still found the state.
  for (int i = 0; i < 91 && (local = UlvoQXC::vgConfStateLocalExist(id)); ++i)
    if (i < 90) std::this_thread::sleep_for(std::chrono::seconds(1));
  if (local)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] timed out waiting local resource to be freed", kFile,
                  __LINE__, id.c_str());
  std::string dest;
  bool marked = true;
  // Same pattern with 121 checks and 120 sleeps. The wait ends as soon as reading the mark returns
  // nonzero; a timeout is logged and the migration still finishes as a success.
  for (int i = 0; i < 121 && (marked = UlvoQXC::vgConfMigrateDestGet(id, dest) == 0); ++i)
    if (i < 120) std::this_thread::sleep_for(std::chrono::seconds(1));
  if (marked)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] timed out waiting dest to clear migrate", kFile,
                  __LINE__, id.c_str());
  talvenor::Log(LOG_INFO, "%s:%d Done migrating guest [%s] to host [%s]", kFile, __LINE__,
                id.c_str(), host.c_str());
  guestmove::Step(response, record, "Finish", kSteps, 4);
}

}  // namespace UlvoQXCWebAPI
