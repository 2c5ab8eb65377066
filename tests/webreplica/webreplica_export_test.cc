// Replica export and import through an export file between two sites A and
// B (hosts in network namespaces of their own, each with apihost, a btrfs
// loop image and `tvreplica receiver`), and the control of running jobs
// (stop, pause, progress) from other processes. A's volume is the subvolume
// "@vol1" of its image, B's volume the image's top level. Jobs that the tests
// interrupt run their btrfs tool through a hold point (hold_tool.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "btrfsvol/btrfsvol.h"
#include "harness/harness.h"
#include "hold_tool.h"
#include "two_sites.h"
#include "sitelink/conn.h"
#include "snapship/receive_token.h"
#include "snapship/snap_export_format.h"
#include "snapship/snap_import.h"
#include "snapship/snap_meta_file.h"
#include "snapship/sync_status.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"
#include "replica/replica_conf.h"
#include "replica/snap_replica.h"

namespace {

namespace fs = std::filesystem;
using webreplica_test::ReadAll;
using webreplica_test::SubvolUuid;
using webreplica_test::WriteText;
namespace meta_file = UlvoBtrfsReplicaCore::meta_file;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
using UlvoBtrfsReplica::SnapReplica;
using UlvoBtrfsReplicaCore::SyncStatus;

constexpr char kApi[] = "ULVO.HVKDR.Btrfs.Replica";
constexpr uint64_t kImageBytes = 768ull << 20;

// The last JSON line of a command's output.
Json::Value LastJson(const std::string& text) {
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '{') last = line;
  Json::Value v;
  talvenor::JsonParse(last, &v);
  return v;
}

class ExportSites : public webreplica_test::TwoSites {
 protected:
  static void SetUpTestSuite() {
    StartSites("TVREPLICA2", kImageBytes);
    if (HasFatalFailure()) return;
    // Receive tokens that no transfer claims expire after 3 seconds.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(WriteText(
          c_->host(i).root + "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config",
          "receive_token_timeout=3\n"));
    LinkSites();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(vol_a_ + "/data", &error)) << error;
    hold_ = new webreplica_test::HoldTool(c_->host(0).root + "/hold");
    // The replica the tests share: s3 is on both sites, s4 only on A.
    share_a_ = vol_a_ + "/share";
    share_b_ = vol_b_ + "/share";
    id_ = CreateReplica(share_a_, share_b_);
    ASSERT_FALSE(id_.empty());
    Snap(share_a_, "s3", 3 << 20);
    Snap(share_a_, "s4", 3 << 20);
    Json::Value r = Tv(0, {"send", id_, c_->host(1).addr, "s3"});
    ASSERT_EQ(0, r["start"].asInt()) << r << Tail(0) << Tail(1);
    ASSERT_TRUE(fs::exists(share_b_ + "/s3"));
  }

  static void TearDownTestSuite() {
    if (hold_) hold_->Release();
    StopSites();
    delete hold_;
    hold_ = nullptr;
  }

  // The end of host i's log, for failure messages.
  static std::string Tail(int i) {
    std::string log = c_->LogContents(i);
    return "\n--- log of host " + std::to_string(i) + ":\n" +
           log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  // A replica from A's `src` to B's `dst`; its id or "".
  static std::string CreateReplica(const std::string& src, const std::string& dst) {
    fs::create_directories(src);
    fs::create_directories(dst);
    Json::Value p(Json::objectValue);
    p["src_path"] = src;
    p["dst_path"] = dst;
    p["dstnodeid"] = node_[1];
    p["additional"] = Json::Value(Json::objectValue);
    p["local"] = false;
    CallResult r = c_->Call(0, kApi, 1, "create", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.success() ? r.data()["replica_id"].asString() : "";
  }

  static void Snap(const std::string& share, const std::string& name, uint64_t bytes) {
    std::string error;
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(vol_a_ + "/data/blob_" + name, bytes,
                                                   static_cast<uint32_t>(name[1]) * 13u));
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/data", share + "/" + name, true,
                                                &error))
        << error;
  }

  // `tvreplica ARGS...` in host i, waited for: its JSON line.
  static Json::Value Tv(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TVREPLICA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    c_->ExecIn(i, argv, &out);
    Json::Value v = LastJson(out);
    if (!v.isObject()) ADD_FAILURE() << "tvreplica said: " << out;
    return v;
  }

  // `tvreplica ARGS...` in host i in the background with its btrfs tool
  // held; the pid for Finish once it reached the hold point.
  static pid_t Held(int i, const std::vector<std::string>& args) {
    hold_->Arm();
    std::string out = OutFile(i);
    fs::remove(out);
    std::vector<std::string> argv = {"tvreplica"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string tool = hold_->tool();
    pid_t pid = c_->SpawnIn(i, [out, argv, tool] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      dup2(fd, 1);
      setenv("TALVENOR_BTRFS_TOOL", tool.c_str(), 1);
      std::vector<char*> v;
      for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execv(TVREPLICA_BIN, v.data());
      return 127;
    });
    EXPECT_TRUE(hold_->WaitHeld()) << ReadAll(out);
    return pid;
  }

  // Releases the hold, waits for `pid`: its JSON line.
  static Json::Value Finish(int i, pid_t pid) {
    hold_->Release();
    c_->WaitChild(pid);
    Json::Value v = LastJson(ReadAll(OutFile(i)));
    if (!v.isObject()) ADD_FAILURE() << "tvreplica said: " << ReadAll(OutFile(i));
    return v;
  }

  static std::string OutFile(int i) { return c_->host(i).root + "/var/log/tvreplica-held.out"; }

  static std::string PlanInfoPath(int i, const std::string& id) {
    return c_->host(i).root + "/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info/" + id;
  }
  static Json::Value PlanInfo(int i, const std::string& id) {
    Json::Value v;
    talvenor::JsonFromFile(PlanInfoPath(i, id), &v);
    return v;
  }
  static std::string Plan(int i, const std::string& id) {
    return PlanInfo(i, id)["plan_status"].asString();
  }
  static std::string Token(int i, const std::string& id) {
    return PlanInfo(i, id)["token"].asString();
  }
  static void SetPlan(int i, const std::string& id, const std::string& plan) {
    Json::Value v = PlanInfo(i, id);
    v["plan_status"] = plan;
    ASSERT_TRUE(talvenor::JsonToFile(v, PlanInfoPath(i, id), 0644));
  }
  static std::string StatusPath(int i, const std::string& token) {
    talvenor::SetHostRoot(c_->host(i).root);
    std::string p = SyncStatus::getFileName(token, "");
    talvenor::SetHostRoot("/");
    return p;
  }
  static Json::Value Status(int i, const std::string& token) {
    Json::Value v;
    talvenor::JsonFromFile(StatusPath(i, token), &v);
    return v;
  }
  static std::string TokenMapPath(int i) {
    talvenor::SetHostRoot(c_->host(i).root);
    std::string p = UlvoBtrfsReplicaCore::RecvToken::mapPath();
    talvenor::SetHostRoot("/");
    return p;
  }
  // An engine operation run in host i: its JSON value.
  static Json::Value Engine(int i, const std::function<Json::Value()>& fn) {
    Json::Value v;
    EXPECT_TRUE(c_->RunInJson(
        i,
        [&] {
          talvenor::SetHostRoot(c_->host(i).root);
          return fn();
        },
        &v));
    return v;
  }

  static inline webreplica_test::HoldTool* hold_ = nullptr;
  static inline std::string share_a_, share_b_, id_;
};

// s4 exported on its parent s3 with a metadata file, carried to B and
// imported there; a damaged copy is refused first and places nothing.
TEST_F(ExportSites, ExportCarryImport) {
  ASSERT_FALSE(HasFatalFailure());
  std::string meta_a = c_->host(0).root + "/etc/snapmeta.conf";
  ASSERT_TRUE(meta_file::WriteSection(meta_a, "s4", {{"guest_id", "g-4"}, {"desc", "four"}}));
  ASSERT_TRUE(meta_file::WriteSection(meta_a, "s3", {{"guest_id", "g-3"}}));
  std::string file = c_->host(0).root + "/carry/s4.export";
  fs::create_directories(fs::path(file).parent_path());
  std::string old_token = Token(0, id_);

  pid_t pid = Held(0, {"export", id_, file, "--meta-file", meta_a, "--parent", "s3", "s4"});
  EXPECT_EQ("64", Plan(0, id_));
  std::string token = Token(0, id_);
  EXPECT_TRUE(UlvoBtrfsReplica::IsUuidText(token)) << token;
  EXPECT_NE(old_token, token);
  // Progress from another process while the job runs.
  Json::Value p = Tv(0, {"progress", id_});
  EXPECT_EQ(0, p["result"].asInt()) << p;
  EXPECT_EQ(1, p["state"].asInt()) << p;
  EXPECT_LE(p["done"].asUInt64(), p["total"].asUInt64()) << p;
  Json::Value r = Finish(0, pid);
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(0, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id_));
  EXPECT_EQ(5, Status(0, token)["state"].asInt());

  // The file: its first record is the integrity record, it names s4 only.
  {
    std::ifstream in(file, std::ios::binary);
    UlvoBtrfsReplicaCore::CMDExportHeader h{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&h), sizeof(h)));
    EXPECT_EQ(UlvoBtrfsReplicaCore::SNAP_CMD_DATA_INTEGRITY, h.type);
    UlvoBtrfsReplicaCore::SnapImport job;
    std::vector<std::string> names;
    ASSERT_EQ(0, job.getImportFileSnapshotNames(names, file));
    EXPECT_EQ(std::vector<std::string>{"s4"}, names);
  }

  // Carried to B. A copy with one flipped byte first: 1059, job error 31.
  std::string carried = c_->host(1).root + "/carry/s4.export";
  fs::create_directories(fs::path(carried).parent_path());
  std::string bad = c_->host(1).root + "/carry/flipped.export";
  fs::copy_file(file, carried, fs::copy_options::overwrite_existing);
  fs::copy_file(file, bad, fs::copy_options::overwrite_existing);
  {
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fs::file_size(bad) / 2));
    char ch = 0;
    f.get(ch);
    f.seekp(static_cast<std::streamoff>(fs::file_size(bad) / 2));
    f.put(static_cast<char>(ch ^ 0x5a));
  }
  std::string meta_b = c_->host(1).root + "/etc/snapmeta.conf";
  ASSERT_TRUE(meta_file::WriteSection(meta_b, "kept", {{"guest_id", "g-0"}}));
  r = Tv(1, {"import", id_, bad, "--meta-file", meta_b});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(1059, r["start"].asInt()) << r;
  EXPECT_EQ(0u, r["received"].size()) << r;
  Json::Value progress = Tv(1, {"progress", id_});
  EXPECT_EQ(2, progress["state"].asInt()) << progress;
  EXPECT_EQ(31, progress["errcode"].asInt()) << progress;
  EXPECT_FALSE(fs::exists(share_b_ + "/s4"));
  EXPECT_EQ("1", Plan(1, id_));
  meta_file::Pairs none;
  EXPECT_FALSE(meta_file::ReadSection(meta_b, "s4", &none));

  // The good copy, held once begun: plan 32 with the share's receive token.
  pid = Held(1, {"import", id_, carried, "--meta-file", meta_b});
  EXPECT_EQ("32", Plan(1, id_));
  std::string recv_token = Token(1, id_);
  Json::Value map;
  ASSERT_TRUE(talvenor::JsonFromFile(TokenMapPath(1), &map));
  EXPECT_EQ(share_b_, map[recv_token]["recv_path"].asString()) << map;
  r = Finish(1, pid);
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(Json::Value("s4"), r["names"][0]) << r;
  EXPECT_EQ(1u, r["names"].size()) << r;
  EXPECT_EQ(0, r["start"].asInt()) << r;
  ASSERT_EQ(1u, r["received"].size()) << r;
  EXPECT_EQ("s4", r["received"][0].asString());
  EXPECT_EQ("1", Plan(1, id_));

  std::string diff;
  EXPECT_TRUE(talvenor::testing::CompareTrees(share_a_ + "/s4", share_b_ + "/s4", &diff)) << diff;
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(share_b_ + "/s4", &info, &error)) << error;
  EXPECT_TRUE(info.read_only);
  EXPECT_EQ(SubvolUuid(share_a_ + "/s4", false), SubvolUuid(share_b_ + "/s4", true));
  meta_file::Pairs got;
  ASSERT_TRUE(meta_file::ReadSection(meta_b, "s4", &got));
  EXPECT_EQ((meta_file::Pairs{{"guest_id", "g-4"}, {"desc", "four"}}), got);
  EXPECT_TRUE(meta_file::ReadSection(meta_b, "kept", &got));
}

// Bad input gets its code and changes no record, share or file.
TEST_F(ExportSites, RefusedInput) {
  ASSERT_FALSE(HasFatalFailure());
  std::string dir = c_->host(0).root + "/carry";
  fs::create_directories(dir);
  std::string file = dir + "/refused.export";

  // Export start without a begin: 1027, the job marked failed, plan 1.
  std::string token_a = Token(0, id_);
  Json::Value v = Engine(0, [&] {
    SnapReplica engine(id_);
    return Json::Value(engine.SnapExportStart(file, "", {"s4"}, "s3", {}));
  });
  EXPECT_EQ(1027, v.asInt());
  EXPECT_EQ("1", Plan(0, id_));
  if (!token_a.empty()) {
    EXPECT_EQ(2, Status(0, token_a)["state"].asInt());
    EXPECT_EQ(1027, Status(0, token_a)["errcode"].asInt());
  }
  // An empty snapshot list after a begin: 1001, marked failed, plan 1.
  v = Engine(0, [&] {
    SnapReplica engine(id_);
    Json::Value r(Json::arrayValue);
    r.append(engine.SnapExportBegin());
    r.append(engine.SnapExportStart(file, "", {}, "", {}));
    return r;
  });
  EXPECT_EQ(0, v[0].asInt()) << v;
  EXPECT_EQ(1001, v[1].asInt()) << v;
  EXPECT_EQ("1", Plan(0, id_));
  EXPECT_EQ(1001, Status(0, Token(0, id_))["errcode"].asInt());
  EXPECT_FALSE(fs::exists(file));

  // Export onto a full volume: 1056, no file at the target.
  std::string full = c_->host(0).root + "/full";
  fs::create_directories(full);
  ASSERT_EQ(0, mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  Snap(share_a_, "s6", 2 << 20);  // B does not hold it
  Json::Value r = Tv(0, {"export", id_, full + "/s6.export", "--parent", "s3", "s6"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(1056, r["start"].asInt()) << r;
  EXPECT_TRUE(fs::is_empty(full));
  EXPECT_EQ("1", Plan(0, id_));
  umount2(full.c_str(), MNT_DETACH);

  // Roles: export begin on the receiving site, import begin on the sending one.
  r = Tv(1, {"export", id_, c_->host(1).root + "/x.export", "s4"});
  EXPECT_EQ(1033, r["begin"].asInt()) << r;
  std::string junk = dir + "/junk.export";
  ASSERT_TRUE(WriteText(junk, std::string(4096, 'j')));
  r = Tv(0, {"import", id_, junk});
  EXPECT_EQ(1033, r["begin"].asInt()) << r;

  // On B: import start without a begin, a missing file, a file that is no
  // export file, a file larger than B's volume, a share being received into.
  v = Engine(1, [&] {
    SnapReplica engine(id_);
    std::vector<std::string> got;
    return Json::Value(engine.SnapImportStart(junk, "", share_b_, share_b_, got));
  });
  EXPECT_EQ(1028, v.asInt());
  EXPECT_EQ("1", Plan(1, id_));

  std::string big = c_->host(1).root + "/carry/big.export";
  fs::create_directories(fs::path(big).parent_path());
  {
    // A real export file (its names can be read) grown to 4 GiB with a hole.
    std::string real = c_->host(0).root + "/carry/s4.export";
    if (!fs::exists(real)) {
      r = Tv(0, {"export", id_, real, "--parent", "s3", "s4"});
      ASSERT_EQ(0, r["start"].asInt()) << r;
    }
    fs::copy_file(real, big, fs::copy_options::overwrite_existing);
    fs::resize_file(big, 4ull << 30);
  }
  Json::Value before = PlanInfo(1, id_);
  Json::Value map_before(Json::objectValue);
  talvenor::JsonFromFile(TokenMapPath(1), &map_before);
  struct Case {
    std::string file;
    int code;
  } cases[] = {{"", 1001}, {dir + "/missing.export", 1001}, {junk, 1026}, {big, 1056}};
  for (const Case& k : cases) {
    r = Tv(1, {"import", id_, k.file});
    EXPECT_EQ(k.code, r["begin"].asInt()) << k.file << r;
    EXPECT_TRUE(r["start"].isNull()) << r;
    EXPECT_EQ(before, PlanInfo(1, id_)) << k.file;
    // No receive token is left behind.
    Json::Value map_after;
    talvenor::JsonFromFile(TokenMapPath(1), &map_after);
    for (const std::string& t : map_after.getMemberNames())
      EXPECT_TRUE(map_before.isMember(t)) << k.file << " left " << t;
    if (UlvoBtrfsReplica::IsUuidText(before["token"].asString())) {
      EXPECT_TRUE(fs::exists(StatusPath(1, before["token"].asString()))) << k.file;
    }
  }
  fs::remove(big);

  // Another transfer holds a receive token of B's share: 1016.
  v = Engine(1, [&] {
    std::string t;
    int g = UlvoBtrfsReplicaCore::RecvToken::genRecvToken(share_b_, t);
    int l = g == 0 ? UlvoBtrfsReplicaCore::RecvToken::checkAndLockToken(t) : -1;
    return Json::Value(g == 0 && l == 0 ? t : std::to_string(g) + "/" + std::to_string(l));
  });
  ASSERT_TRUE(UlvoBtrfsReplica::IsUuidText(v.asString())) << v;
  r = Tv(1, {"import", id_, c_->host(0).root + "/carry/s4.export"});
  EXPECT_EQ(1016, r["begin"].asInt()) << r;
  EXPECT_EQ("1", Plan(1, id_));
  std::string busy = v.asString();
  Engine(1, [&] {
    return Json::Value(UlvoBtrfsReplicaCore::RecvToken::removeRecvTokenAttr(busy));
  });
}

// Progress of a job status as the replica reports it: job errors mapped,
// the total never below the bytes done, no token 1025.
TEST_F(ExportSites, ProgressTable) {
  ASSERT_FALSE(HasFatalFailure());
  std::string id = CreateReplica(share_a_ + "_p", share_b_ + "_p");
  ASSERT_FALSE(id.empty());
  Json::Value r = Tv(0, {"progress", id});
  EXPECT_EQ(1025, r["result"].asInt()) << r;
  // A job status of its own (an export begun and left).
  r = Engine(0, [&] {
    SnapReplica engine(id);
    return Json::Value(engine.SnapExportBegin());
  });
  EXPECT_EQ(0, r.asInt());
  std::string token = Token(0, id);
  struct Case {
    int err;
    uint64_t done, total;
    int want_err;
    uint64_t want_total;
  } cases[] = {{36, 5, 10, 1055, 10}, {21, 0, 0, 1056, 0}, {7, 20, 10, 7, 20},
               {35, 3, 3, 1056, 3},   {-1, 1, 2, -1, 2}};
  for (const Case& k : cases) {
    Json::Value st = Status(0, token);
    st["state"] = 2;
    st["errcode"] = k.err;
    st["sync_size"] = Json::Value::UInt64(k.done);
    st["total_sync_size"] = Json::Value::UInt64(k.total);
    ASSERT_TRUE(talvenor::JsonToFile(st, StatusPath(0, token), 0644));
    r = Tv(0, {"progress", id});
    EXPECT_EQ(0, r["result"].asInt()) << r;
    EXPECT_EQ(2, r["state"].asInt()) << r;
    EXPECT_EQ(k.want_err, r["errcode"].asInt()) << k.err << r;
    EXPECT_EQ(k.done, r["done"].asUInt64()) << r;
    EXPECT_EQ(k.want_total, r["total"].asUInt64()) << r;
  }
  // Its status file gone: 1024, and nothing is made in its place.
  fs::remove(StatusPath(0, token));
  r = Tv(0, {"progress", id});
  EXPECT_EQ(1024, r["result"].asInt()) << r;
  EXPECT_FALSE(fs::exists(StatusPath(0, token)));

  // An export begun and never started has no process to stop: Delete
  // removes the replica.
  EXPECT_EQ("64", Plan(0, id));
  Json::Value d = Engine(0, [&] {
    SnapReplica engine(id);
    return Json::Value(engine.Delete());
  });
  EXPECT_EQ(0, d.asInt());
  EXPECT_FALSE(fs::exists(PlanInfoPath(0, id)));
}

// Stop and pause from another process while jobs run, on idle replicas and
// at plan status 8; a killed job child; Delete during an export.
TEST_F(ExportSites, JobControl) {
  ASSERT_FALSE(HasFatalFailure());
  std::string target = c_->host(0).root + "/carry/stopped.export";
  fs::create_directories(fs::path(target).parent_path());

  // Idle: nothing to stop or pause.
  EXPECT_EQ(1017, Tv(0, {"stop", id_})["result"].asInt());
  EXPECT_EQ(1017, Tv(0, {"pause", id_})["result"].asInt());
  // Plan status 8: stop gives 0 and plan 1.
  SetPlan(0, id_, "8");
  EXPECT_EQ(0, Tv(0, {"stop", id_})["result"].asInt());
  EXPECT_EQ("1", Plan(0, id_));

  // A running export: pause refuses (1017), stop ends it (1040, no file).
  Snap(share_a_, "s7", 2 << 20);  // B does not hold it
  pid_t pid = Held(0, {"export", id_, target, "--parent", "s3", "s7"});
  EXPECT_EQ(1017, Tv(0, {"pause", id_})["result"].asInt());
  EXPECT_EQ("64", Plan(0, id_));
  EXPECT_EQ(0, Tv(0, {"stop", id_})["result"].asInt());
  Json::Value r = Finish(0, pid);
  EXPECT_EQ(1040, r["start"].asInt()) << r;
  EXPECT_FALSE(fs::exists(target));
  for (const auto& e : fs::directory_iterator(fs::path(target).parent_path()))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("partial")) << e.path();
  EXPECT_EQ("1", Plan(0, id_));

  // A running import on B: stopped, nothing placed, its token gone.
  std::string file = c_->host(0).root + "/carry/control.export";
  std::string snap5 = "s5";
  Snap(share_a_, snap5, 2 << 20);
  r = Tv(0, {"export", id_, file, "--parent", "s3", snap5});
  ASSERT_EQ(0, r["start"].asInt()) << r;
  pid = Held(1, {"import", id_, file});
  std::string recv_token = Token(1, id_);
  EXPECT_EQ(0, Tv(1, {"stop", id_})["result"].asInt());
  r = Finish(1, pid);
  EXPECT_EQ(1040, r["start"].asInt()) << r;
  EXPECT_EQ(0u, r["received"].size()) << r;
  EXPECT_FALSE(fs::exists(share_b_ + "/" + snap5));
  Json::Value map;
  talvenor::JsonFromFile(TokenMapPath(1), &map);
  EXPECT_FALSE(map.isMember(recv_token)) << map;
  EXPECT_EQ("1", Plan(1, id_));

  // A running send: pause gives 0, the send 1064, job state 4, plan 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // B's unclaimed tokens expire
  pid = Held(0, {"send", id_, c_->host(1).addr, "--parent", "s3", snap5});
  std::string send_token = Token(0, id_);
  EXPECT_EQ(0, Tv(0, {"pause", id_})["result"].asInt());
  r = Finish(0, pid);
  EXPECT_EQ(1064, r["start"].asInt()) << r;
  EXPECT_EQ(4, Status(0, send_token)["state"].asInt());
  EXPECT_EQ("1", Plan(0, id_));

  // An export child killed with SIGKILL: 1059 and job state 2, not success.
  pid = Held(0, {"export", id_, target, "--parent", "s3", "s7"});
  std::string token = Token(0, id_);
  int child = Status(0, token)["pid"].asInt();
  ASSERT_GT(child, 1);
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  r = Finish(0, pid);
  EXPECT_EQ(1059, r["start"].asInt()) << r;
  EXPECT_EQ(2, Status(0, token)["state"].asInt());
  EXPECT_EQ(2, Tv(0, {"progress", id_})["state"].asInt());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ("1", Plan(0, id_));

  // Delete during an export stops it, then removes the record and the
  // status file; the ended start writes no plan-info file again.
  std::string sd = share_a_ + "_d";
  std::string id = CreateReplica(sd, share_b_ + "_d");
  ASSERT_FALSE(id.empty());
  Snap(sd, "d1", 2 << 20);
  std::string dtarget = c_->host(0).root + "/carry/deleted.export";
  pid = Held(0, {"export", id, dtarget, "d1"});
  token = Token(0, id);
  Json::Value d = Engine(0, [&] {
    SnapReplica engine(id);
    return Json::Value(engine.Delete());
  });
  EXPECT_EQ(0, d.asInt());
  r = Finish(0, pid);
  EXPECT_EQ(1040, r["start"].asInt()) << r;
  EXPECT_FALSE(fs::exists(PlanInfoPath(0, id)));
  EXPECT_FALSE(fs::exists(StatusPath(0, token)));
  EXPECT_FALSE(fs::exists(dtarget));
}

}  // namespace
