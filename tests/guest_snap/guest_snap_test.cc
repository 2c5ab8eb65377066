// Guest snapshots of "ULVO.QXC.GuestSnap" on harness host A (real etcd,
// libvirtd, QEMU guests, qemu-img disks on A's loop-mounted btrfs
// "/volume1"): create, listings, restore, clone, delete, can_do and bad
// input, checked on the volume itself.
#include <btrfsutil.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include "btrfsvol/btrfsvol.h"
#include "drcore/sqlite.h"
#include "move_fixture.h"
#include "qxc/store/validators.h"

namespace guest_move_test {
namespace {

// Drives the snapshot API on host kA and holds its answers against what lies on the volume:
// subvolumes below /volume1/@GuestSnap, the guest's gsnap.db, disk images, inode numbers and the
// host's log. The tests make their own guests, fill a disk, take snapshots, then restore, clone or
// delete and look again. Direct calls go through S, and long ones through SnapTask, which starts a
// task and waits for its end. The host and its injected faults are shared state, so a test that
// sets Faults has to call ClearFaults before a step that expects normal behaviour.
constexpr const char* kSnapApi = "ULVO.QXC.GuestSnap";

class GuestSnap : public GuestMove {
 protected:
  // The default timeout has to outlast a synchronous restore of a guest that will not go down,
  // which spends at least 30 s before it answers.
  static CallResult S(const std::string& method, const Json::Value& p, int timeout = 180) {
    return c_->Call(kA, kSnapApi, 1, method, p, Auth::kAdmin, timeout);
  }
  // Runs method_start and waits for the task; its last status view.
  static Json::Value SnapTask(const std::string& method, const Json::Value& p) {
    CallResult r = S(method + "_start", p);
    EXPECT_TRUE(r.success()) << r.raw;
    std::string task = r.data()["task_id"].asString();
    // rfind with position 0 matches at the start of the string and nowhere else, so this is a
    // prefix test. The checks here are EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    EXPECT_EQ(task.rfind("QXCGuestSnap", 0), 0u) << task;
    return WaitTask(kA, task);
  }
  // Addresses a guest by its id with key_type 0, as list, get, set, clone, delete and can_do
  // expect. The create and restore requests carry a guest_id instead and start from Id(guest).
  static Json::Value Key(const std::string& guest) {
    Json::Value p;
    p["access_key"] = guest;
    p["key_type"] = 0;
    return p;
  }
  static std::string Volume() { return c_->host(kA).root + "/volume1"; }
  // One directory per guest, holding one subvolume per snapshot named by the snapshot's id. A disk
  // inside it is <vdisk id>.qcow2, so snapshot s of disk d is SnapDir(guest)/s/d.qcow2.
  static std::string SnapDir(const std::string& guest) {
    return Volume() + "/@GuestSnap/" + guest;
  }
  static std::string GroupDb(const std::string& guest) {
    return c_->host(kA).root + "/var/packages/Talvenor/etc/drgroup/" + guest + "/gsnap.db";
  }
  // Measures what the filesystem really occupies. sync() writes out dirty pages and the btrfs sync
  // commits them; without both, data still waiting to be written would be missing from the free
  // block count. With 1000 blocks, 600 of them free and a 4096 byte fragment size, the result is
  // 400 * 4096 = 1638400.
  static uint64_t UsedBytes() {
    sync();
    c_->ExecIn(kA, {talvenor::btrfs::RealBtrfsPath(), "filesystem", "sync", Volume()});
    struct statvfs st {};
    statvfs(Volume().c_str(), &st);
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  // Sends desc only when there is one, so the default also covers a request without that member. A
  // refused create is recorded as a failure but does not stop the caller, which therefore checks
  // the returned id where later steps depend on it.
  static Json::Value Create(const std::string& guest, const std::string& desc = "") {
    Json::Value p = Id(guest);
    if (!desc.empty()) p["desc"] = desc;
    CallResult r = S("create", p);
    EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
    return r.data();
  }
  static Json::Value List(const std::string& guest) {
    CallResult r = S("list", Key(guest));
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  }
  // False stands for a writable subvolume and also for a failed query, for instance on a path that
  // is no subvolume.
  static bool ReadOnlySubvolume(const std::string& path) {
    bool ro = false;
    return btrfs_util_get_subvolume_read_only(path.c_str(), &ro) == BTRFS_UTIL_OK && ro;
  }
};

TEST_F(GuestSnap, CreateListGetOfAStoppedGuest) {
  const std::string id = MakeGuest({256}, "snapped");
  ASSERT_FALSE(id.empty());
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  ASSERT_TRUE(Fill(disk, 200, 'a'));

  // A guest without snapshots answers with count 0 and an empty array, not with null.
  EXPECT_EQ(List(id)["count"].asInt(), 0);
  EXPECT_EQ(List(id)["gsnaps"], Json::Value(Json::arrayValue));
  // Taken after Fill and right before the create, so that the 200 MiB written to the disk are
  // already counted. The create may then add at most 1 MiB (1 << 20 bytes) of bookkeeping, while a
  // real copy would add about 200.
  const uint64_t before = UsedBytes();
  Json::Value d = Create(id, "first");
  const uint64_t after = UsedBytes();
  // No data copied: the 200 MiB are shared with the disk.
  EXPECT_LE(after, before + (1ull << 20)) << before << " " << after;
  const std::string snap = d["gsnap_id"].asString();
  ASSERT_EQ(snap.size(), 36u) << d;
  // In the 36 character text form the version digit of a UUID is at index 14: 8 hex digits, a
  // hyphen at 8, 4 digits, a hyphen at 13. Version 7 ids begin with a millisecond timestamp, so
  // comparing them as text gives their order of creation, which the snap < snap2 check below
  // depends on.
  EXPECT_EQ(snap[14], '7');
  EXPECT_GT(d["create_time"].asInt64(), 0);
  EXPECT_FALSE(d["gsnap_name"].asString().empty());
  EXPECT_EQ(d["is_cwtype_changed"], Json::Value(false));
  // A stopped guest gets cwtype 1 without any agent. A running one reaches 1 only through a
  // successful freeze, as the test with the agent guest shows.
  EXPECT_EQ(d["cwtype"].asInt(), 1);
  const std::string path = SnapDir(id) + "/" + snap;
  EXPECT_EQ(ULVOBtrfsIsSubVol(path.c_str()), 1);
  EXPECT_TRUE(ReadOnlySubvolume(path));
  EXPECT_EQ(Compare(path + "/" + disk + ".qcow2", DiskFile(disk)), 0);
  struct stat st {};
  ASSERT_EQ(stat(GroupDb(id).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: the database is
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second one sorts after the first.
  const std::string snap2 = Create(id)["gsnap_id"].asString();
  EXPECT_LT(snap, snap2);
  Json::Value l = List(id);
  ASSERT_EQ(l["count"].asInt(), 2);
  EXPECT_EQ(l["gsnaps"][0]["gsnap_id"].asString(), snap);
  EXPECT_EQ(l["gsnaps"][0]["desc"].asString(), "first");
  EXPECT_EQ(l["gsnaps"][0]["is_replica_exist"], Json::Value(false));
  EXPECT_EQ(l["gsnaps"][1]["gsnap_id"].asString(), snap2);

  Json::Value p = Key(id);
  p["is_count_only"] = true;
  CallResult r = S("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  // With is_count_only the answer has no gsnaps member at all, hence the comparison of the whole
  // member list.
  EXPECT_EQ(r.data().getMemberNames(), std::vector<std::string>{"count"});
  EXPECT_EQ(r.data()["count"].asInt(), 2);
  p = Key(id);
  p["is_latest_only"] = true;
  p["additional"].append("guest");
  p["additional"].append("guest_disks");
  r = S("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["gsnaps"].size(), 1u);
  EXPECT_EQ(r.data()["gsnaps"][0]["gsnap_id"].asString(), snap2);
  EXPECT_EQ(r.data()["gsnaps"][0]["guest"]["name"].asString(), "snapped");
  EXPECT_EQ(r.data()["gsnaps"][0]["guest_disks"][0]["vdisk_id"].asString(), disk);

  // get with extras; no copies elsewhere: replica_map null.
  p = Key(id);
  p["gsnap_id"] = snap;
  p["additional"].append("replica_map");
  p["additional"].append("guest_nics");
  // A non-string entry in additional is tolerated by get, whereas list answers 402 to the same
  // kind of entry in CanDoCodesAndBadInput. Changing one method's parsing must not silently change
  // the other's.
  p["additional"].append(7);
  r = S("get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["gsnap"]["gsnap_id"].asString(), snap);
  EXPECT_TRUE(r.data()["gsnap"]["replica_map"].isNull());
  EXPECT_EQ(r.data()["gsnap"]["guest_nics"].size(), 1u);

  // set edits description and lock, the name stays.
  p = Key(id);
  p["gsnap_id"] = snap;
  p["desc"] = "renamed";
  p["is_user_locked"] = true;
  ASSERT_TRUE(S("set", p).success());
  l = List(id);
  EXPECT_EQ(l["gsnaps"][0]["desc"].asString(), "renamed");
  EXPECT_TRUE(l["gsnaps"][0]["is_user_locked"].asBool());
  EXPECT_EQ(l["gsnaps"][0]["gsnap_name"], d["gsnap_name"]);

  // list_all names this guest with its snapshots, local.
  Json::Value all;
  all["additional"].append("current_time");
  r = S("list_all", all);
  ASSERT_TRUE(r.success()) << r.raw;
  // The answer can name other guests too, so this one is searched by id. The flag is needed
  // because a loop without a match would run no check and still pass.
  bool found = false;
  for (const auto& g : r.data()["guest_snaps"])
    if (g["guest_id"].asString() == id) {
      found = true;
      EXPECT_EQ(g["count"].asInt(), 2);
      EXPECT_TRUE(g["local_snaps"].asBool());
      EXPECT_GT(g["current_time"].asInt64(), 0);
    }
  EXPECT_TRUE(found) << r.raw;

  // Deleting the guest takes its snapshots with it.
  ASSERT_TRUE(G(kA, "delete", Id(id)).success());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(GroupDb(id)));
}

// The disk holds 'x' when the snapshot is taken and 'y' afterwards, so each later comparison with
// the snapshot's file shows which content is in place. The snapshot is restored first and then
// serves as the source of a clone.
TEST_F(GuestSnap, RestoreAndCloneBringBackTheSnapshotDisks) {
  const std::string id = MakeGuest({64}, "source");
  ASSERT_FALSE(id.empty());
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  ASSERT_TRUE(Fill(disk, 16, 'x'));
  const std::string snap = Create(id)["gsnap_id"].asString();
  const std::string snap_disk = SnapDir(id) + "/" + snap + "/" + disk + ".qcow2";
  ASSERT_TRUE(Fill(disk, 16, 'y'));
  // Proves that the write to the live disk did not reach the snapshot. Without this difference the
  // equality after the restore would say nothing.
  ASSERT_NE(Compare(snap_disk, DiskFile(disk)), 0);
  // Changes the guest's configuration after the snapshot as well. The restore must bring vcpu_num
  // back from 2 to 1, so it covers the record and not just the disks.
  EXPECT_TRUE(EditRecord(id, [](Json::Value& o) { o["vcpu_num"] = 2; }));

  Json::Value p = Id(id);
  p["gsnap_id"] = snap;
  Json::Value st = SnapTask("restore", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  EXPECT_EQ(Compare(snap_disk, DiskFile(disk)), 0);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["vcpu_num"].asInt(), 1);
  // The safety snapshot stays, user-locked, holding the 'y' content.
  Json::Value l = List(id);
  // One requested snapshot plus the safety snapshot that restore takes when is_gsnap_created is
  // left out. The list is in id order, so the newer safety snapshot is at index 1.
  ASSERT_EQ(l["count"].asInt(), 2) << l;
  EXPECT_EQ(l["gsnaps"][1]["desc"].asString(), "Snapshot before restoring");
  EXPECT_TRUE(l["gsnaps"][1]["is_user_locked"].asBool());
  const std::string safety = l["gsnaps"][1]["gsnap_id"].asString();
  EXPECT_NE(Compare(SnapDir(id) + "/" + safety + "/" + disk + ".qcow2", DiskFile(disk)), 0);

  // A snapshot of another guest is refused, nothing replaced.
  const std::string other = MakeGuest({16}, "other", false);
  ASSERT_FALSE(other.empty());
  // With or without a safety snapshot asked for, none is taken.
  CallResult r;
  for (bool safety_asked : {false, true}) {
    SCOPED_TRACE(safety_asked ? "safety snapshot asked" : "no safety snapshot");
    p = Id(other);
    p["gsnap_id"] = snap;
    p["is_gsnap_created"] = safety_asked;
    r = S("restore", p);
    EXPECT_EQ(r.error_code(), 1608) << r.raw;
    // 1608 is also the answer to a restore refused because the guest runs, with 310 inside. The
    // inner err_code is what tells the two causes apart.
    EXPECT_EQ(r.data()["qxc_error"]["err_code"].asInt(), 103) << r.raw;
    // The foreign snapshot must be detected before the safety snapshot is taken, or a refused
    // request would leave a new snapshot behind.
    EXPECT_EQ(List(other)["count"].asInt(), 0) << List(other);
  }

  // Clone: a new guest whose disk equals the snapshot's.
  p = Key(id);
  p["gsnap_id"] = snap;
  p["cloned_guest_name"] = "cloned";
  st = SnapTask("clone", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  const std::string clone = st["data"]["guest_id"].asString();
  // Stops here if the task reported no usable id, since the record and disk lookups below are
  // built on it.
  ASSERT_TRUE(UlvoQXC::Utils::isUUID(clone)) << st;
  EXPECT_NE(clone, id);
  Json::Value rec = Record(DB::DashCate::Guest, clone);
  EXPECT_EQ(rec["name"].asString(), "cloned");
  ASSERT_EQ(rec["vdisks"].size(), 1u);
  // The clone's disk gets an id of its own while its content equals the snapshot's. A shared id
  // would make both guests point at the same file.
  EXPECT_NE(rec["vdisks"][0].asString(), disk);
  EXPECT_EQ(Compare(snap_disk, DiskFile(rec["vdisks"][0].asString())), 0);
  EXPECT_EQ(rec["vnics"].size(), 1u);
  // The clone through another guest's key: refused.
  p = Key(other);
  p["gsnap_id"] = snap;
  p["cloned_guest_name"] = "nope";
  EXPECT_EQ(S("clone", p).error_code(), 1609);

  // Delete: an id of another guest under this key deletes nothing.
  p = Key(other);
  p["gsnap_ids"].append(snap);
  r = S("delete", p);
  EXPECT_EQ(r.error_code(), 1604) << r.raw;
  p = Key(id);
  p["gsnap_ids"].append(safety);
  // Mixes an id of this guest with a fresh one of the other guest. The whole request is refused:
  // the valid id is not deleted either, so the count stays 2. The create here is also why the
  // other guest ends with one snapshot.
  p["gsnap_ids"].append(Create(other)["gsnap_id"]);
  EXPECT_EQ(S("delete", p).error_code(), 1604);
  EXPECT_EQ(List(id)["count"].asInt(), 2);
  EXPECT_TRUE(fs::exists(SnapDir(id) + "/" + safety));
  p = Key(id);
  p["gsnap_ids"].append(safety);
  p["gsnap_ids"].append(snap);
  r = S("delete", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(List(id)["count"].asInt(), 0);
  EXPECT_FALSE(fs::exists(SnapDir(id) + "/" + snap));
  EXPECT_EQ(List(other)["count"].asInt(), 1);
  // The clone's disk is its own: it outlives the snapshot.
  EXPECT_TRUE(fs::exists(DiskFile(rec["vdisks"][0].asString())));
}

// Walks one guest up to the limit of 256 snapshots and checks the can_do codes on the way, then
// sends malformed requests. The counts build on each other, so an added or removed create shifts
// the expectations after it.
TEST_F(GuestSnap, CanDoCodesAndBadInput) {
  const std::string id = MakeGuest({16}, "checked", false);
  ASSERT_FALSE(id.empty());
  Json::Value p = Key(id);
  p["action"] = "create";
  CallResult r = S("can_do", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["reason"].asInt(), 0);
  EXPECT_EQ(r.data()["rotate_warn"], Json::Value(false));

  // 254, 255 and 256 snapshots (rows of the group's own database).
  Create(id);
  {
    UlvoDRCore::SqliteDB db(GroupDb(id), 50, "");
    ASSERT_TRUE(db.IsOpen());
    // One real snapshot plus 253 inserted rows gives 254, without the time that many creates would
    // take. The rows have no subvolume on the volume.
    for (int i = 0; i < 253; ++i) {
      UlvoDRCore::InsertCommand ins;
      char sid[40];
      // %012d pads the number so that the id has the usual 36 characters, from ...000000000000 to
      // ...000000000252. With a zero timestamp part these ids sort before the real ones, so they
      // take list indexes 0 to 252 and the first real snapshot is at index 253.
      snprintf(sid, sizeof sid, "00000000-0000-7000-8000-%012d", i);
      ins.SetTable("gsnap").AddField("gsnap_id", std::string(sid)).AddField("guest_id", id);
      // Locked rows are passed over by the rotation, which leaves the snapshots made by Create as
      // its candidates.
      ins.AddField("is_user_locked", 1);
      ASSERT_TRUE(db.InsertRecord(ins));
    }
  }
  EXPECT_EQ(List(id)["count"].asInt(), 254);
  EXPECT_EQ(S("can_do", p).data()["rotate_warn"], Json::Value(false));
  // The warning begins at 255: one more create still fits, so reason stays 0. At 256 the reason
  // turns to 1618.
  Create(id);
  r = S("can_do", p);
  EXPECT_EQ(r.data()["reason"].asInt(), 0);
  EXPECT_EQ(r.data()["rotate_warn"], Json::Value(true));
  Create(id);
  EXPECT_EQ(S("can_do", p).data()["reason"].asInt(), 1618);
  // At the limit a create rotates the oldest unlocked snapshot away; the
  // locked ones stay.
  std::string oldest_unlocked = List(id)["gsnaps"][253]["gsnap_id"].asString();
  // 256 minus the rotated one plus the new one is 256 again. Index 253 then holds the next real
  // snapshot, so a changed id there shows that the oldest unlocked one went.
  Create(id);
  Json::Value l = List(id);
  EXPECT_EQ(l["count"].asInt(), 256);
  EXPECT_NE(l["gsnaps"][253]["gsnap_id"].asString(), oldest_unlocked);
  EXPECT_FALSE(fs::exists(SnapDir(id) + "/" + oldest_unlocked));
  Json::Value np = Id(id);
  // Turns the rotation off. At the limit nothing may make room then, and the create fails with 321
  // inside 1600 instead of dropping a snapshot.
  np["is_retent"] = false;
  r = S("create", np);
  EXPECT_EQ(r.error_code(), 1600);
  EXPECT_EQ(r.data()["qxc_error"]["err_code"].asInt(), 321) << r.raw;

  // A guest in state 6: 939, create 1600 with null data.
  ASSERT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::vgConfStateSet(id, 6); }), 0);
  r = S("can_do", p);
  EXPECT_EQ(r.data()["reason"].asInt(), 939) << r.raw;
  r = S("create", Id(id));
  EXPECT_EQ(r.error_code(), 1600);
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  ASSERT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::vgConfStateSet(id, 0); }), 0);
  p["action"] = "restore";
  // The guest still has 256 snapshots here: the limit blocks create but not restore.
  EXPECT_EQ(S("can_do", p).data()["reason"].asInt(), 0);

  // An unlisted check code: 411.
  Json::Value f;
  f["GuestSnapCreate::CheckGuestRunnable"]["result"] = 999;
  Faults(kA, f);
  p["action"] = "create";
  EXPECT_EQ(S("can_do", p).data()["reason"].asInt(), 411);
  ClearFaults();

  // Refusals: 402 and nothing written.
  p["action"] = "delete";
  EXPECT_EQ(S("can_do", p).error_code(), 402);
  p = Key("0e5c1a6d-0000-4000-8000-000000000000");
  p["action"] = "create";
  EXPECT_EQ(S("can_do", p).error_code(), 402);
  // Number of entries in the snapshot directory before the malformed requests, compared with the
  // number after them. The exists test comes first because directory_iterator throws on a missing
  // path.
  const size_t before = fs::exists(SnapDir(id)) ? std::distance(fs::directory_iterator(SnapDir(id)),
                                                                fs::directory_iterator())
                                                : 0;
  struct Bad {
    const char* method;
    const char* params;
  };
  // The marker %1$s stands for the id of the existing guest, so rows that use it are refused for
  // their other members and not for an unknown guest.
  const Bad bad[] = {
      {"create", R"({})"},
      {"create", R"({"guest_id":"../../etc"})"},
      {"create", R"({"guest_id":"%1$s","is_retent":"yes"})"},
      {"list", R"({"access_key":"%1$s","key_type":0,"is_count_only":false,"additional":[]})"},
      {"list", R"({"access_key":"%1$s","key_type":0,"additional":["guest",1]})"},
      {"get", R"({"access_key":"not-a-uuid","key_type":0,"gsnap_id":"x"})"},
      {"set", R"({"access_key":"%1$s","key_type":0,"gsnap_id":"x","desc":"d"})"},
      {"delete", R"({"access_key":"%1$s","key_type":0,"gsnap_ids":"x"})"},
      {"delete", R"({"access_key":"%1$s","gsnap_ids":[]})"},
      {"restore", R"({"guest_id":"%1$s","gsnap_id":"../x"})"},
      {"restore", R"({"guest_id":"%1$s"})"},
      {"clone", R"({"access_key":"%1$s","key_type":0,"gsnap_id":"x","cloned_guest_name":""})"},
      {"can_do", R"({"access_key":"","action":"create"})"},
  };
  for (const auto& b : bad) {
    std::string text = b.params;
    // Plain text replacement, not printf: the marker is 4 characters long, and the loop ends
    // because the inserted id contains no marker.
    for (size_t at; (at = text.find("%1$s")) != std::string::npos;) text.replace(at, 4, id);
    Json::Value q;
    // Makes sure that the row is well-formed JSON, so the 402 below comes from the service's own
    // check of the members.
    ASSERT_TRUE(talvenor::JsonParse(text, &q)) << text;
    r = S(b.method, q);
    EXPECT_EQ(r.error_code(), 402) << b.method << " " << text << " " << r.raw;
  }
  const std::string log = c_->LogContents(kA);
  EXPECT_NE(log.find("snapshot.cc:"), std::string::npos);
  EXPECT_NE(log.find("Wrong parameters"), std::string::npos);
  EXPECT_NE(log.find("Bad parameters, request: ["), std::string::npos);
  EXPECT_NE(log.find("Bad parameters, request: ("), std::string::npos);
  EXPECT_EQ(List(id)["count"].asInt(), 256);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(SnapDir(id)),
                                              fs::directory_iterator())),
            before);
  // A snapshot read through another guest's key: 1605.
  const std::string other = MakeGuest({16}, "plain", false);
  Json::Value g = Key(other);
  g["gsnap_id"] = l["gsnaps"][255]["gsnap_id"];
  // The same snapshot id is read with the owner's key right after this and succeeds, so 1605 is
  // due to the key and not to a missing snapshot.
  EXPECT_EQ(S("get", g).error_code(), 1605);
  g = Key(id);
  g["gsnap_id"] = l["gsnaps"][255]["gsnap_id"];
  EXPECT_TRUE(S("get", g).success());
}

TEST_F(GuestSnap, RunningGuestWithoutAgentIsCrashConsistentAndNotRestoredUnderIt) {
  // A guest with an agent, below, boots meanwhile.
  ASSERT_EQ(WriteAgentGuestBoot(*c_, kA), "");
  const std::string agent = MakeGuest({16}, "agent", false);
  ASSERT_FALSE(agent.empty());
  // The boot setup has to be in place before PowerOn, because the guest needs it when it starts.
  ASSERT_TRUE(UseAgentGuestBoot(*c_, kA, agent));
  ASSERT_TRUE(PowerOn(agent));

  const std::string id = MakeGuest({16}, "running", false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PowerOn(id));
  Json::Value d = Create(id);
  // Without an agent cwtype 0 is the expected result, not a fallback, so is_cwtype_changed stays
  // false. The injected freeze failure below gives the same 0 with the flag set to true.
  EXPECT_EQ(d["cwtype"].asInt(), 0) << d;
  EXPECT_EQ(d["is_cwtype_changed"], Json::Value(false));

  // A guest whose agent answers is frozen for the snapshot; a failing
  // freeze falls back to cw type 0 and says so.
  ASSERT_TRUE(WaitAgent(*c_, kA, agent)) << DaemonLog(kA);
  Json::Value f;
  f["vgInstFsFreeze"]["result"] = -1;
  Faults(kA, f);
  Json::Value frozen = Create(agent);
  EXPECT_EQ(frozen["cwtype"].asInt(), 0) << frozen;
  EXPECT_EQ(frozen["is_cwtype_changed"], Json::Value(true));
  ClearFaults();
  frozen = Create(agent);
  EXPECT_EQ(frozen["cwtype"].asInt(), 1) << frozen << c_->LogContents(kA);
  EXPECT_EQ(frozen["is_cwtype_changed"], Json::Value(false));
  // Thawed afterwards: no freeze state is left behind, the agent says so.
  EXPECT_FALSE(fs::exists(c_->host(kA).root + "/var/lib/talvenor/qxc/freeze/" + agent + ".json"));
  EXPECT_NE(AgentAnswer(*c_, kA, agent, "guest-fsfreeze-status").find("thawed"),
            std::string::npos);
  G(kA, "poweroff", Id(agent));

  // Restore without powering off: refused, the disk stays.
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  // The inode number tells whether the file at the disk's path was replaced, which is how a
  // restore would show. The content of a running guest's disk is no reliable measure.
  struct stat before {};
  ASSERT_EQ(stat(DiskFile(disk).c_str(), &before), 0);
  // With a safety snapshot asked for, none is taken either.
  const int snaps = List(id)["count"].asInt();
  Json::Value p = Id(id);
  CallResult r;
  struct stat after {};
  // The order matters: the last round leaves is_gsnap_created false in p, and the restores further
  // down reuse p.
  for (bool safety_asked : {true, false}) {
    SCOPED_TRACE(safety_asked ? "safety snapshot asked" : "no safety snapshot");
    p["gsnap_id"] = d["gsnap_id"];
    p["poweroff_guest"] = false;
    p["is_gsnap_created"] = safety_asked;
    r = S("restore", p);
    EXPECT_EQ(r.error_code(), 1608) << r.raw;
    EXPECT_EQ(r.data()["qxc_error"]["err_code"].asInt(), 310);
    ASSERT_EQ(stat(DiskFile(disk).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(List(id)["count"].asInt(), snaps) << List(id);
  }

  // A guest that never goes down: 412 once the 30 s budget is spent,
  // nothing restored.
  Json::Value stuck;
  // These calls are made to report 0, so the restore is told that its power-off worked while the
  // guest stays up, and it waits until its time is spent.
  for (const char* name : {"vgInstDestroy", "vgConfStateSet", "vgConfStateChange"})
    stuck[name]["result"] = 0;
  Faults(kA, stuck);
  // Leaves poweroff_guest out of the request, which selects the default of powering the guest off.
  p.removeMember("poweroff_guest");
  const auto began = std::chrono::steady_clock::now();
  r = S("restore", p);
  const auto took = std::chrono::steady_clock::now() - began;
  ClearFaults();
  EXPECT_EQ(r.error_code(), 412) << r.raw;
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_NE(c_->LogContents(kA).find("does not down in time"), std::string::npos);
  ASSERT_EQ(stat(DiskFile(disk).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The default powers the guest off and restores.
  r = S("restore", p);
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  Json::Value state;
  c_->RunInJson(
      kA,
      [&] {
        // Starts at -1 so that a failed read cannot pass for state 0, the state expected after the
        // restore: the guest is left off.
        int s = -1;
        UlvoQXC::vgConfStateGet(id, s);
        return Json::Value(s);
      },
      &state);
  EXPECT_EQ(state.asInt(), 0);
}

// A power-on that comes while a restore puts the disks back waits for it:
// the guest then runs on the restored disk file, never on the one replaced
// under it (whose writes would be lost with it).
TEST_F(GuestSnap, APowerOnDuringARestoreStartsTheGuestOnTheRestoredDisk) {
  const std::string id = MakeGuest({16}, "during", false);
  ASSERT_FALSE(id.empty());
  const Json::Value snap = Create(id);
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  // The restore stops for 3 s once it found the guest off.
  Json::Value f;
  // The result value is the length of the pause in seconds, as the log text waited for below
  // repeats it.
  f["GuestSnapRestore::Hold"]["result"] = 3;
  Faults(kA, f);
  Json::Value p = Id(id);
  p["gsnap_id"] = snap["gsnap_id"];
  p["is_gsnap_created"] = false;
  // The search starts at the log's present end, so an older line with the same text cannot be
  // taken for this restore's pause.
  const size_t log_from = c_->LogContents(kA).size();
  CallResult r = S("restore_start", p);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string task = r.data()["task_id"].asString();
  bool held = false;
  // Polls up to 200 times with 50 ms between reads, about 10 s in all, for a pause that lasts 3 s
  // once reached.
  for (int i = 0; i < 200 && !held; ++i) {
    held = c_->LogContents(kA).find("is held for 3 s", log_from) != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without a confirmed pause the power-on might come before the restore has begun, and the test
  // would no longer cover the overlap.
  ASSERT_TRUE(held) << c_->LogContents(kA).substr(log_from);
  r = G(kA, "poweron", Id(id));
  EXPECT_TRUE(r.success()) << r.raw << DaemonLog(kA);
  const Json::Value st = WaitTask(kA, task);
  EXPECT_TRUE(st["success"].asBool()) << st;
  ClearFaults();
  ASSERT_NE(Virsh(kA, {"domstate", id}).find("running"), std::string::npos);
  // Every open file of the disk is the file now at its path.
  struct stat now {};
  ASSERT_EQ(stat(DiskFile(disk).c_str(), &now), 0);
  int open_files = 0;
  std::error_code ec;
  // The error_code overloads give an empty range instead of throwing when an fd directory cannot
  // be opened. That is normal here: /proc has entries that are no processes, and processes end
  // during the walk.
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      // Searches for the disk id instead of comparing paths, because Linux appends " (deleted)" to
      // the link text of a file that has been replaced or unlinked, which is just the case to
      // find.
      const std::string target = fs::read_symlink(fd.path(), lec).string();
      if (lec || target.find(disk) == std::string::npos) continue;
      ++open_files;
      struct stat held_file {};
      // stat through /proc/<pid>/fd/<n> reaches the open file itself, even if its path now names
      // another one. A guest left on the old disk would show a different inode here.
      EXPECT_EQ(stat(fd.path().c_str(), &held_file), 0);
      EXPECT_EQ(held_file.st_ino, now.st_ino) << proc.path() << " holds " << target;
    }
  }
  // Guards against a walk that matched nothing, in which case the inode checks above would not
  // have run.
  EXPECT_GT(open_files, 0) << "no process holds the disk " << disk;
  G(kA, "poweroff", Id(id));
}

}  // namespace
}  // namespace guest_move_test
