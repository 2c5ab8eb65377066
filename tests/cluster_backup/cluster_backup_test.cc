// The upgrade backup of a host's local cluster data, on a two-member
// cluster: the incompatible-upgrade mark takes and drops it, export answers
// from it and puts the current data back, a restore brings the data back
// byte for byte or refuses a bad archive without changing anything, no
// other account reads the backups, not even while they are written, and a
// running store is backed up through a snapshot while it goes on taking
// writes and every heartbeat goes on beating.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <chrono>
#include <vector>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/failover/liveness.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

constexpr char kMember[] = "ULVO.QXC.Cluster.Member";
constexpr char kNetwork[] = "cccccccc-0000-4000-8000-000000000001";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program of this machine (argv, no shell); its exit code.
int Exec(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ClusterBackup : public talvenor::test::SuiteHosts<ClusterBackup> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    // Two members: a backup that took the local member down would cost the
    // store its quorum.
    o.hosts = 2;
    o.modules = {"libwebcluster.so"};
    if (!Start(o)) return;
    if (c_->RunIn(0, [] { return UlvoQXC::QXCEnable(); }) != 0) error_ = "enable";
  }
  static std::string Root() { return c_->host(0).root; }
  static std::string Txz() { return Root() + "/var/lib/talvenor/backup/backup.txz"; }
  // Names of the archive's members.
  static std::string Members() {
    const std::string list = Root() + "/tmp/members.txt";
    fs::create_directories(Root() + "/tmp");
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
      execl("/usr/bin/tar", "tar", "--list", "--xz", "--file", Txz().c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return ReadAll(list);
  }
  static CallResult Upgrade(bool on) {
    Json::Value p;
    p["incompatible_upg_set"] = on;
    return c_->Call(0, kMember, 1, "incompatible_upg", p, talvenor::test::Auth::kAdmin, 120);
  }
  // Every file of the local data: path below the root -> content ("<dir>"
  // for a folder).
  static std::map<std::string, std::string> LocalData() {
    std::map<std::string, std::string> out;
    for (const char* rel : {"/etc/talvenor/host.conf", "/etc/talvenor/cluster.key",
                            "/etc/talvenor/cluster_pki", "/var/lib/talvenor/etcd"}) {
      const fs::path p = Root() + rel;
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) out[rel] = ReadAll(p);
      if (!fs::is_directory(p, ec)) continue;
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        const std::string name = e.path().string().substr(Root().size());
        out[name] = e.is_directory() ? "<dir>" : ReadAll(e.path());
      }
    }
    return out;
  }
  static int Restore() {
    return c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackupTxzRestore(); });
  }
  static bool Etcd(bool on) {
    return c_->RunIn(0, [on] {
      return UlvoQXC::QXCServiceManage("etcd", on ? UlvoQXC::kServiceStart
                                                  : UlvoQXC::kServiceStop);
    }) == 0 && (!on || c_->RunIn(0, [] { return UlvoQXC::QXCIsDashboardWritable(30) ? 0 : 1; }) == 0);
  }
};

TEST_F(ClusterBackup, ExportDuringAnIncompatibleUpgradeAnswersFromTheBackup) {
  CallResult before = c_->Call(0, kMember, 1, "export");
  ASSERT_TRUE(before.success()) << before.raw << c_->LogContents(0);
  ASSERT_TRUE(Upgrade(true).success()) << c_->LogContents(0);
  EXPECT_TRUE(fs::exists(Txz()));

  // A network made during the upgrade is not part of the earlier data.
  ASSERT_EQ(c_->RunIn(0, [] {
    Json::Value net;
    net["network_group_id"] = kNetwork;
    net["name"] = "late";
    net["type"] = "private";
    net["host_id"] = DB::DBLocalhostID();
    net["nics"] = Json::Value(Json::objectValue);
    net["vlan_id"] = 0;
    return DB::Dashboard(DB::DashCate::NetworkGroup, kNetwork).Set(net, DB::_k::object);
  }), 0);
  CallResult during = c_->Call(0, kMember, 1, "export", Json::Value(Json::objectValue),
                                talvenor::test::Auth::kAdmin, 120);
  ASSERT_TRUE(during.success()) << during.raw << c_->LogContents(0);
  EXPECT_EQ(during.data()["network_groups"], before.data()["network_groups"]);
  EXPECT_FALSE(during.data()["network_groups"].isMember(kNetwork));
  EXPECT_NE(c_->LogContents(0).find("Success to restore old backup data"), std::string::npos);
  // The store ran, so it went into the archive as its snapshot.
  EXPECT_NE(Members().find("etcd.snapshot"), std::string::npos) << Members();

  // Afterwards the current data is back in place.
  Json::Value now;
  ASSERT_TRUE(c_->RunIn(0, [] { return UlvoQXC::QXCIsDashboardWritable(30) ? 0 : 1; }) == 0)
      << c_->LogContents(0);
  ASSERT_TRUE(c_->RunInJson(
      0,
      [] {
        Json::Value v;
        DB::Dashboard(DB::DashCate::NetworkGroup, kNetwork).Get(v, DB::_k::object);
        return v;
      },
      &now));
  EXPECT_EQ(now["name"].asString(), "late") << c_->LogContents(0);

  // Leaving the upgrade drops the backup.
  ASSERT_TRUE(Upgrade(false).success()) << c_->LogContents(0);
  EXPECT_FALSE(fs::exists(Txz()));
  EXPECT_EQ(c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackupTxzRestore(); }), ENOENT);
}

TEST_F(ClusterBackup, RestoreBringsTheDataBackOrRefusesABadArchive) {
  ASSERT_TRUE(Etcd(false));
  const auto original = LocalData();
  ASSERT_TRUE(original.count("/etc/talvenor/host.conf"));
  ASSERT_GT(original.size(), 4u);
  ASSERT_EQ(c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackupTxz(); }), 0);
  const std::string good = ReadAll(Txz());
  ASSERT_FALSE(good.empty());

  // Data changed: a setting, a store file rewritten, a file added.
  auto change = [&] {
    std::ofstream(Root() + "/etc/talvenor/host.conf", std::ios::app) << "changed=1\n";
    for (const auto& [rel, text] : original) {
      if (rel.rfind("/var/lib/talvenor/etcd/", 0) == 0 && text != "<dir>") {
        std::ofstream(Root() + rel, std::ios::trunc) << "not the store";
        break;
      }
    }
    std::ofstream(Root() + "/etc/talvenor/cluster_pki/extra.pem") << "extra";
  };
  change();
  ASSERT_NE(LocalData(), original);
  ASSERT_EQ(Restore(), 0) << c_->LogContents(0);
  EXPECT_EQ(LocalData(), original);

  // Bad archives are refused and change nothing, in place or outside.
  const std::string work = Root() + "/tmp/bad";
  fs::create_directories(work + "/in/etcd");
  std::ofstream(work + "/in/host.conf") << "a=1\n";
  std::ofstream(work + "/in/etcd/db") << "db";
  std::ofstream(work + "/in/other.txt") << "x";
  fs::create_symlink("/etc/passwd", work + "/in/etcd/link");
  fs::create_hard_link(work + "/in/host.conf", work + "/in/etcd/hard");
  std::ofstream(work + "/in/etcd/plain") << "p";
  std::ofstream(work + "/in/etcd.snapshot") << "not a snapshot";
  const std::string tar = "/usr/bin/tar";
  const std::string out = work + "/out.txz";
  const std::vector<std::string> base = {tar, "-cJf", out, "-C", work + "/in", "host.conf"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // empty: not an archive
  };
  const std::vector<Case> cases = {
      {"not an archive", {}},
      {"climbs out", with({"--transform", "s,^etcd/plain,../../evil,", "etcd/plain"})},
      {"absolute", {tar, "-cJPf", out, work + "/in/etcd/plain"}},
      {"symbolic link", with({"etcd/link"})},
      {"hard link", with({"etcd/hard"})},
      {"unknown member", with({"other.txt"})},
      {"incomplete", {tar, "-cJf", out, "-C", work + "/in", "host.conf"}},
      {"snapshot that does not restore", with({"etcd.snapshot"})},
      {"folder and snapshot", with({"etcd/plain", "etcd.snapshot"})},
  };
  change();
  const auto changed = LocalData();
  for (const auto& k : cases) {
    fs::remove(out);
    if (k.argv.empty()) {
      std::ofstream(out) << "plain text, not xz";
    } else {
      ASSERT_EQ(Exec(k.argv), 0) << k.what;
    }
    fs::copy_file(out, Txz(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(Restore(), EINVAL) << k.what << c_->LogContents(0);
    EXPECT_EQ(LocalData(), changed) << k.what;
    EXPECT_FALSE(fs::exists(Root() + "/var/lib/evil")) << k.what;
    EXPECT_FALSE(fs::exists(Root() + "/var/lib/talvenor/evil")) << k.what;
    EXPECT_FALSE(fs::exists(Root() + "/var/lib/talvenor/backup/unpack")) << k.what;
  }
  EXPECT_NE(c_->LogContents(0).find("Refused upgrade backup"), std::string::npos);

  // The good archive still restores; the store runs on it again.
  std::ofstream(Txz(), std::ios::binary | std::ios::trunc) << good;
  ASSERT_EQ(Restore(), 0) << c_->LogContents(0);
  EXPECT_EQ(LocalData(), original);
  fs::remove(Txz());
  EXPECT_TRUE(Etcd(true)) << c_->LogContents(0);
}

TEST_F(ClusterBackup, NoOtherAccountReadsTheBackupsEvenWhileTheyAreWritten) {
  ASSERT_TRUE(Etcd(false));
  const auto original = LocalData();
  const std::string folder = Root() + "/var/lib/talvenor/backup";
  const std::string txz = Txz();
  const std::string tmp = txz + ".tmp";
  const std::vector<std::string> files = {tmp, txz};
  const std::string stop = Root() + "/watch.stop";
  // A backup folder left by an older version was open to others.
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  fs::remove(stop);

  // The front's worker account tries to open the archive all the while.
  uid_t uid;
  gid_t gid;
  ASSERT_TRUE(talvenor::test::NobodyIds(&uid, &gid));
  const pid_t reader = c_->SpawnIn(0, [&] {
    if (!talvenor::test::BecomeNobody(uid, gid)) return 2;
    struct stat st;
    while (stat(stop.c_str(), &st) != 0) {
      for (const std::string& p : files) {
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return 1;
      }
    }
    return 0;
  });
  ASSERT_GT(reader, 0);
  // Its mode is read from the moment it exists.
  std::atomic<bool> done{false}, seen{false};
  std::atomic<unsigned> open_mode{0};
  std::thread watch([&] {
    while (!done) {
      for (const std::string& p : files) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        seen = true;
        if (st.st_mode & 077) open_mode = st.st_mode & 07777;
      }
    }
  });
  const int rc = c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackupTxz(); });
  done = true;
  watch.join();
  std::ofstream(stop) << "stop";
  EXPECT_EQ(c_->WaitChild(reader), 0) << "nobody opened the archive";
  ASSERT_EQ(rc, 0) << c_->LogContents(0);
  EXPECT_TRUE(seen);
  EXPECT_EQ(open_mode.load(), 0u) << "the archive was once mode " << std::oct << open_mode.load();
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << st.st_mode;
  ASSERT_EQ(stat(Txz().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(talvenor::test::OpenAsNobody(*c_, 0, Txz()), 1);

  // The copy of the local data lies in the same folder, closed as well.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackup(); }), 0) << c_->LogContents(0);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << st.st_mode;
  ASSERT_TRUE(fs::exists(folder + "/local/host.conf"));
  EXPECT_EQ(talvenor::test::OpenAsNobody(*c_, 0, folder + "/local/host.conf"), 1);
  EXPECT_EQ(c_->RunIn(0, [] { return -UlvoQXC::QXCLocalDataBackupRemove(); }), 0);

  // The archive still restores.
  std::ofstream(Root() + "/etc/talvenor/host.conf", std::ios::app) << "changed=1\n";
  ASSERT_EQ(Restore(), 0) << c_->LogContents(0);
  EXPECT_EQ(LocalData(), original);
  fs::remove(Txz());
  fs::remove(stop);
  EXPECT_TRUE(Etcd(true)) << c_->LogContents(0);
}

TEST_F(ClusterBackup, ARunningStoreIsBackedUpWhileItTakesWritesAndEveryHeartbeatBeats) {
  // Both members beat.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Host, c_->host(i).host_id,
                                          DB::_k::state, Json::Value("running")));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(c_->RunIn(i, [] {
      return UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceRestart) == 0 ? 0 : 1;
    }), 0) << c_->LogContents(i);
  }
  bool beating = false;
  for (int n = 0; n < 60 && !beating; ++n) {
    beating = c_->RunIn(1, [] {
      std::set<std::string> alive;
      return UlvoQXC::HostHeartbeatList(alive) == 0 && alive.size() == 2 ? 0 : 1;
    }) == 0;
    if (!beating) usleep(500000);
  }
  ASSERT_TRUE(beating) << c_->LogContents(0) << c_->LogContents(1);

  // A slow archiver: longer than a heartbeat's lease.
  const std::string slow = Root() + "/slow-tar.sh";
  std::ofstream(slow) << "#!/bin/sh\ncase \" $* \" in *\" --create \"*) sleep 12;; esac\n"
                         "exec /usr/bin/tar \"$@\"\n";
  ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
  const std::string conf = Root() + "/etc/talvenor/host.conf";
  const std::string conf_before = ReadAll(conf);
  std::ofstream(conf, std::ios::app) << "\ntar_bin=" << slow << "\n";

  // The other member writes all the while and watches both Host states.
  const std::string stop = c_->host(1).root + "/writer.stop";
  fs::remove(stop);
  const std::string h0 = c_->host(0).host_id, h1 = c_->host(1).host_id;
  const pid_t writer = c_->SpawnIn(1, [&] {
    UlvoQXC::EtcdClient etcd("", 2);
    int written = 0;
    struct stat st;
    while (stat(stop.c_str(), &st) != 0) {
      if (etcd.Put("/test/backup/written", std::to_string(written)) != UlvoQXC::kEtcdOk) return 1;
      ++written;
      for (const std::string& h : {h0, h1}) {
        Json::Value state;
        DB::Dashboard(DB::DashCate::Host, h).Get(state, DB::_k::state);
        if (state.asString() != "running") return 2;
      }
      usleep(100000);
    }
    return written > 50 ? 0 : 3;
  });
  ASSERT_GT(writer, 0);
  const auto start = std::chrono::steady_clock::now();
  const CallResult on = Upgrade(true);
  const auto took = std::chrono::steady_clock::now() - start;
  std::ofstream(stop) << "stop";
  EXPECT_EQ(c_->WaitChild(writer), 0)
      << "1: a write failed, 2: a host left state running, 3: too few writes"
      << c_->LogContents(0) << c_->LogContents(1);
  std::ofstream(conf, std::ios::trunc) << conf_before;
  ASSERT_TRUE(on.success()) << on.raw << c_->LogContents(0);
  EXPECT_GE(took, std::chrono::seconds(12)) << "the slow archiver ran";

  // The archive holds the store's snapshot in place of its live folder,
  // with the other local data, and stays root's alone.
  ASSERT_TRUE(fs::exists(Txz()));
  const std::string members = Members();
  EXPECT_NE(members.find("etcd.snapshot\n"), std::string::npos) << members;
  EXPECT_EQ(members.find("etcd/"), std::string::npos) << members;
  EXPECT_NE(members.find("host.conf\n"), std::string::npos) << members;
  EXPECT_NE(members.find("cluster.key\n"), std::string::npos) << members;
  struct stat st;
  ASSERT_EQ(stat(Txz().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
  EXPECT_FALSE(fs::exists(Root() + "/var/lib/talvenor/backup/snapshot"));
  ASSERT_TRUE(Upgrade(false).success()) << c_->LogContents(0);
  EXPECT_FALSE(fs::exists(Txz()));
}

}  // namespace
