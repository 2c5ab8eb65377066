// Live migration, clone and physical-to-virtual open of "ULVO.QXC.Guest"
// on the two harness hosts of move_fixture.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <optional>

#include "harness/domain_events.h"
#include "move_fixture.h"
#include "qxc/ca/cluster_ca.h"

namespace guest_move_test {
namespace {

TEST_F(GuestMove, MigratesARunningGuestLiveFromAToB) {
  const std::string id = MakeGuest({64});
  ASSERT_FALSE(id.empty());
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  const std::string file_a = RepoDir(kA) + "/" + disk + ".qcow2";
  const std::string file_b = RepoDir(kB) + "/" + disk + ".qcow2";
  // Known content in the disk before the guest starts.
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 1M 2M",
                            file_a},
                       &out),
            0)
      << out;
  Json::Value usbs(Json::arrayValue);
  for (const char* u : {"u1", "unmounted", "u3", "unmounted"}) usbs.append(u);
  // A medium in its first CD-ROM drive, a file of A's.
  const std::string iso = c_->host(kA).root + "/volume1/isos/m.iso";
  fs::create_directories(fs::path(iso).parent_path());
  std::ofstream(iso, std::ios::binary) << std::string(65536, '\0');
  ASSERT_TRUE(EditRecord(id, [&](Json::Value& o) {
    o["usbs"] = usbs;
    o["iso_images"] = Json::Value(Json::arrayValue);
    o["iso_images"].append("/volume1/isos/m.iso");
    o["iso_images"].append("unmounted");
  }));
  ASSERT_TRUE(PowerOn(id));
  const int pid_a = Pid(kA, id);
  ASSERT_GT(pid_a, 0);
  // The ids its QEMU runs as: its own (no account of the host).
  auto uid_line = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Uid:", 0) == 0) return line;
    return std::string();
  };
  const std::string uid_a = uid_line(pid_a);
  ASSERT_FALSE(uid_a.empty());
  const uid_t guest_uid = static_cast<uid_t>(std::stoul(uid_a.substr(4)));
  EXPECT_EQ(getpwuid(guest_uid), nullptr) << uid_a;
  // (the guest's own copy of it)
  ASSERT_NE(Virsh(kA, {"domblklist", id}).find("/volume1/@talvenor/media/" + id + "/"),
            std::string::npos);

  // Refusals before anything changes: bad ids, the guest's own host.
  Json::Value bad = MigrateParams(id, kB);
  bad["host_id"] = "../x";
  EXPECT_EQ(RunTask(kA, "migrate", bad)["error"]["code"].asInt(), 402);
  bad = MigrateParams("not-a-uuid", kB);
  EXPECT_EQ(RunTask(kA, "migrate", bad)["error"]["code"].asInt(), 402);
  EXPECT_EQ(RunTask(kA, "migrate", MigrateParams(id, kA))["error"]["code"].asInt(), 918);

  // The third of four USB unplugs fails: the first ones stay unplugged, 937.
  // (Two named devices: the second named one is the third entry.)
  Json::Value f;
  f["UsbHotUnplug"]["after"] = 1;
  f["UsbHotUnplug"]["result"] = -1;
  Faults(kA, f);
  Json::Value st = RunTask(kA, "migrate", MigrateParams(id, kB));
  EXPECT_EQ(st["error"]["code"].asInt(), 937) << st;
  ClearFaults();
  Json::Value rec = Record(DB::DashCate::Guest, id);
  Json::Value want(Json::arrayValue);
  for (const char* u : {"unmounted", "unmounted", "u3", "unmounted"}) want.append(u);
  EXPECT_EQ(rec["usbs"], want) << rec;
  // The CD-ROM was emptied first, in the running domain too.
  EXPECT_EQ(rec["iso_images"][0].asString(), "unmounted") << rec;
  const std::string drives = Virsh(kA, {"domblklist", id});
  EXPECT_EQ(drives.find(iso), std::string::npos) << drives;
  EXPECT_EQ(drives.find("/@talvenor/media/"), std::string::npos) << drives;
  EXPECT_FALSE(fs::exists(c_->host(kA).root + "/volume1/@talvenor/media/" + id)) << drives;
  EXPECT_NE(drives.find("hda"), std::string::npos) << drives;
  EXPECT_EQ(rec["state"].asInt(), 1);

  // B refusing to prepare: 906, the guest still runs on A in state 1, no mark.
  f = Json::Value();
  f["vgResPrepare"]["result"] = -1;
  Faults(kB, f);
  st = RunTask(kA, "migrate", MigrateParams(id, kB));
  EXPECT_EQ(st["error"]["code"].asInt(), 906) << st;
  ClearFaults();
  rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["state"].asInt(), 1) << rec;
  EXPECT_FALSE(rec.isMember("migrate_dest")) << rec;
  EXPECT_EQ(rec["host_id"].asString(), c_->host(kA).host_id);
  EXPECT_EQ(Pid(kA, id), pid_a);

  // The migration itself failing: 909, the guest keeps running on A.
  f = Json::Value();
  f["vgInstMigrate"]["result"] = -1;
  Faults(kA, f);
  st = RunTask(kA, "migrate", MigrateParams(id, kB));
  EXPECT_EQ(st["error"]["code"].asInt(), 909) << st;
  ClearFaults();
  rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["state"].asInt(), 1);
  EXPECT_FALSE(rec.isMember("migrate_dest"));
  EXPECT_EQ(Pid(kA, id), pid_a);

  // The memory stream goes over TLS with the members' migration pair: the
  // QEMU account reads that key and no libvirt key; without B's migration
  // key the move fails and the guest runs on here.
  const std::string mig_b = c_->host(kB).root + "/etc/talvenor/migrate";
  ASSERT_TRUE(fs::exists(mig_b + "/server-key.pem"));
  auto qemu_reads = [&](int i, const std::string& file) {
    return c_->ExecIn(i, {"/usr/sbin/runuser", "-u", "libvirt-qemu", "--", "/usr/bin/head", "-c1",
                          file}) == 0;
  };
  EXPECT_TRUE(qemu_reads(kB, mig_b + "/server-key.pem"));
  EXPECT_FALSE(qemu_reads(kB, c_->host(kB).root + "/etc/libvirt/pki/serverkey.pem"));
  fs::rename(mig_b + "/server-key.pem", mig_b + "/server-key.away");
  std::optional<LiveMoveWatch> watch;
  watch.emplace(*c_, id, kA, kB);
  st = RunTask(kA, "migrate", MigrateParams(id, kB));
  fs::rename(mig_b + "/server-key.away", mig_b + "/server-key.pem");
  EXPECT_FALSE(st["success"].asBool()) << st;
  // The failed move did not pause it either.
  EXPECT_EQ(watch->PausedAtSource(), "");
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["host_id"].asString(), c_->host(kA).host_id);
  EXPECT_EQ(Pid(kA, id), pid_a);

  // The real move.
  std::set<int> steps;
  watch.emplace(*c_, id, kA, kB);
  st = RunTask(kA, "migrate", MigrateParams(id, kB), &steps);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA) << DaemonLog(kA)
                                      << DaemonLog(kB);
  // Live: the guest was never paused, its one halt the switch-over.
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  EXPECT_EQ(st["data"]["step_desc"].asString(), "Finish");
  EXPECT_EQ(st["data"]["steps_total"].asInt(), 4);
  EXPECT_EQ(st["data"]["steps_current"].asInt(), 4);
  EXPECT_TRUE(steps.count(4));
  EXPECT_NE(Virsh(kB, {"domstate", id}).find("running"), std::string::npos)
      << Virsh(kB, {"list", "--all"});
  EXPECT_EQ(Virsh(kA, {"domstate", id}).find("running"), std::string::npos);
  EXPECT_EQ(Virsh(kA, {"list", "--all", "--name"}).find(id), std::string::npos);
  for (int i = 0; i < 50 && kill(pid_a, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(kill(pid_a, 0), 0) << "the QEMU process on A is gone";
  EXPECT_GT(Pid(kB, id), 0);
  // Its QEMU on B runs as the same ids of its own; A holds no grant of
  // them any more (its migration TLS files, its daemon's folders).
  EXPECT_EQ(uid_line(Pid(kB, id)), uid_a);
  for (const char* p : {"/etc/talvenor/migrate", "/etc/talvenor/migrate/client-key.pem",
                        "/run/libvirt/qemu", "/var/lib/libvirt/qemu"}) {
    const std::string path = c_->host(kA).root + p;
    unsigned char buf[4096];
    const ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", buf, sizeof(buf));
    bool entry = false;
    for (ssize_t i = 4; i + 8 <= n; i += 8)
      entry = entry || ((buf[i] | (buf[i + 1] << 8)) == 2 &&
                        (buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) |
                         (static_cast<uint32_t>(buf[i + 7]) << 24)) == guest_uid);
    EXPECT_FALSE(entry) << path;
  }
  // Its console still asks for the password it had on A.
  EXPECT_NE(Virsh(kB, {"dumpxml", "--security-info", id}).find("passwd='"), std::string::npos);
  rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["host_id"].asString(), c_->host(kB).host_id) << rec;
  EXPECT_EQ(rec["state"].asInt(), 1) << rec;
  EXPECT_FALSE(rec.isMember("migrate_dest")) << rec;
  // No copy on B: it runs on A's export of the one file, content intact.
  EXPECT_FALSE(fs::exists(file_b));
  EXPECT_NE(Virsh(kB, {"dumpxml", id}).find("protocol='nbd' name='" + disk + "'"),
            std::string::npos);
  EXPECT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-io", "-r", "-U", "-f", "qcow2", "-c",
                            "read -P 0x5a 1M 2M", file_a},
                       &out),
            0)
      << out;

  // Now running on B, not here: A refuses to reassign it (909, nothing moved).
  st = RunTask(kA, "migrate", MigrateParams(id, kA));
  EXPECT_EQ(st["error"]["code"].asInt(), 909) << st;
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["host_id"].asString(), c_->host(kB).host_id);

  // Suspended on B: 943.
  Virsh(kB, {"suspend", id});
  st = RunTask(kB, "migrate", MigrateParams(id, kA));
  EXPECT_EQ(st["error"]["code"].asInt(), 943) << st;
  Virsh(kB, {"destroy", id});
}

// The destination's daemon takes migrations over TLS only, from clients
// holding a certificate of the cluster's CA; no plain TCP port is open.
TEST_F(GuestMove, DestinationDaemonAdmitsOnlyClusterCertificates) {
  // Each daemon's start issues its host's certificate.
  for (int i : {kA, kB})
    ASSERT_EQ(c_->RunIn(i, [] { return UlvoQXC::LibvirtDaemonUp() ? 0 : 1; }), 0) << DaemonLog(i);
  const std::string b = c_->host(kB).addr;
  auto connects = [&](int port) {
    return c_->RunIn(kA, [&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, b.c_str(), &sa.sin_addr);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      close(fd);
      return rc == 0 ? 0 : 1;
    }) == 0;
  };
  EXPECT_FALSE(connects(16509)) << "no plain TCP listener";
  EXPECT_TRUE(connects(16514));
  const std::string conf = ReadFile(c_->host(kB).root + "/etc/libvirt/libvirtd.conf");
  EXPECT_NE(conf.find("listen_tcp = 0"), std::string::npos) << conf;
  EXPECT_NE(conf.find("tls_allowed_dn_list"), std::string::npos) << conf;

  // A virsh client of A: the server's certificate is not checked by the
  // client (no_verify), so any refusal comes from B's daemon.
  auto virsh_version = [&](const std::string& pki, std::string* out) {
    std::string uri = "qemu+tls://" + b + "/system?no_verify=1&pkipath=" + pki;
    return c_->ExecIn(kA, {"/usr/bin/virsh", "-c", uri, "version", "--daemon"}, out);
  };
  std::string out;
  EXPECT_EQ(virsh_version(c_->host(kA).root + "/etc/libvirt/pki", &out), 0) << out;

  // Strangers: a CA of their own, and one that copies the cluster's
  // organisation; each signs a client certificate for A's address.
  const std::string org = UlvoQXC::ClusterCaOrganisation(
      ReadFile(c_->host(kA).root + "/etc/libvirt/pki/cacert.pem"));
  ASSERT_FALSE(org.empty());
  char tmpl[] = "/tmp/guest_move_pki.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  UlvoQXC::CertPair own;
  ASSERT_TRUE(UlvoQXC::ClusterCaMake(&own));
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            "/O=" + org + "/CN=Fake CA", "-keyout", tmp + "/key.pem", "-out",
                            tmp + "/cert.pem"},
                       &out),
            0)
      << out;
  UlvoQXC::CertPair copied{ReadFile(tmp + "/cert.pem"), ReadFile(tmp + "/key.pem")};
  struct Stranger {
    const char* what;
    UlvoQXC::CertPair ca;
  };
  for (const Stranger& s : {Stranger{"own CA", own}, Stranger{"CA copying the name", copied}}) {
    const std::string dir = tmp + "/" + (s.what[0] == 'o' ? "own" : "copied");
    ASSERT_EQ(UlvoQXC::ClusterCaWriteHostFiles(dir, s.ca, c_->host(kA).addr), 0) << s.what;
    EXPECT_NE(virsh_version(dir, &out), 0) << s.what << ": " << out;
    EXPECT_NE(out.find("TLS confirmation"), std::string::npos) << s.what << ": " << out;
  }

  // The cluster's CA signing a certificate of another organisation: the
  // daemon's subject list refuses it.
  Json::Value ca;
  c_->RunInJson(
      kA,
      [] {
        UlvoQXC::CertPair pair;
        Json::Value v;
        if (UlvoQXC::ClusterCaLoad(&pair)) {
          v["cert"] = pair.cert;
          v["key"] = pair.key;
        }
        return v;
      },
      &ca);
  ASSERT_TRUE(ca["key"].isString()) << ca;
  std::ofstream(tmp + "/ca.pem") << ca["cert"].asString();
  std::ofstream(tmp + "/cakey.pem") << ca["key"].asString();
  std::ofstream(tmp + "/ext.cnf") << "basicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=clientAuth\n";
  // The cluster's CA signing a client certificate for another use: only a
  // member's libvirt client certificate (its unit) is let in, so another
  // organisation, the export client's unit and a subject without a unit
  // (as the server pair has) are refused; the libvirt unit is the control.
  struct Signed {
    const char* what;
    std::string subject;
    bool admitted;
  };
  const std::string a = c_->host(kA).addr;
  int serial = 4242;
  for (const Signed& k : {Signed{"another organisation", "/O=other/OU=libvirt/CN=" + a, false},
                          Signed{"the export client's unit", "/O=" + org + "/OU=disk-export/CN=" + a,
                                 false},
                          Signed{"no unit", "/O=" + org + "/CN=" + a, false},
                          Signed{"a member's libvirt client", "/O=" + org + "/OU=libvirt/CN=" + a,
                                 true}}) {
    const std::string dir = tmp + "/signed" + std::to_string(serial);
    fs::create_directories(dir);
    ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-subj", k.subject, "-keyout",
                              dir + "/clientkey.pem", "-out", tmp + "/req.pem"},
                         &out),
              0)
        << out;
    ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/openssl", "x509", "-req", "-in", tmp + "/req.pem", "-CA",
                              tmp + "/ca.pem", "-CAkey", tmp + "/cakey.pem", "-set_serial",
                              std::to_string(serial++), "-days", "1", "-extfile",
                              tmp + "/ext.cnf", "-out", dir + "/clientcert.pem"},
                         &out),
              0)
        << out;
    fs::copy_file(tmp + "/ca.pem", dir + "/cacert.pem");
    if (k.admitted) {
      EXPECT_EQ(virsh_version(dir, &out), 0) << k.what << ": " << out;
    } else {
      EXPECT_NE(virsh_version(dir, &out), 0) << k.what << ": " << out;
      EXPECT_NE(out.find("TLS confirmation"), std::string::npos) << k.what << ": " << out;
    }
  }
  // A member's server pair presented as a client: refused too.
  const std::string pki = c_->host(kA).root + "/etc/libvirt/pki";
  const std::string server_as_client = tmp + "/server_as_client";
  fs::create_directories(server_as_client);
  fs::copy_file(pki + "/cacert.pem", server_as_client + "/cacert.pem");
  fs::copy_file(pki + "/servercert.pem", server_as_client + "/clientcert.pem");
  fs::copy_file(pki + "/serverkey.pem", server_as_client + "/clientkey.pem");
  EXPECT_NE(virsh_version(server_as_client, &out), 0) << out;
  EXPECT_NE(ReadFile(pki + "/serverkey.pem"), ReadFile(pki + "/clientkey.pem"));
  fs::remove_all(tmp);
}

TEST_F(GuestMove, AStoppedGuestMovesByItsRecord) {
  const std::string id = MakeGuest({});
  ASSERT_FALSE(id.empty());
  // In an HA group whose hosts do not include B: 402, nothing moved.
  const std::string a = c_->host(kA).host_id;
  ASSERT_EQ(c_->RunIn(kA, [&] {
    Json::Value g(Json::objectValue);
    g["hosts"].append(a);
    g["guests"].append(id);
    return DB::Dashboard(DB::DashCate::HAGroup, "g-move").Set(g, DB::_k::object) == 0 ? 0 : 1;
  }), 0);
  EXPECT_EQ(RunTask(kA, "migrate", MigrateParams(id, kB))["error"]["code"].asInt(), 402);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["host_id"].asString(), a);
  c_->RunIn(kA, [] { return DB::Dashboard(DB::DashCate::HAGroup, "g-move").RmDirForce(); });
  std::set<int> steps;
  Json::Value st = RunTask(kA, "migrate", MigrateParams(id, kB), &steps);
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_EQ(st["data"]["steps_current"].asInt(), 4);
  EXPECT_FALSE(steps.count(1) || steps.count(2) || steps.count(3));
  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["host_id"].asString(), c_->host(kB).host_id);
  EXPECT_EQ(rec["state"].asInt(), 0);
}

TEST_F(GuestMove, ClonesARunningTwoDiskGuestWithItsFileSystemsFrozen) {
  const std::string src = MakeGuest({64, 32}, "src");
  ASSERT_FALSE(src.empty());
  Json::Value src_rec = Record(DB::DashCate::Guest, src);
  ASSERT_EQ(src_rec["vdisks"].size(), 2u);
  std::string out;
  for (int i = 0; i < 2; ++i) {
    std::string file = RepoDir(kA) + "/" + src_rec["vdisks"][i].asString() + ".qcow2";
    ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-io", "-f", "qcow2", "-c",
                              "write -P 0x" + std::to_string(31 + i) + " 0 1M", file},
                         &out),
              0)
        << out;
  }
  // Its guest agent freezes its file systems.
  ASSERT_EQ(WriteAgentGuestBoot(*c_, kA), "");
  ASSERT_TRUE(UseAgentGuestBoot(*c_, kA, src));
  ASSERT_TRUE(PowerOn(src));
  ASSERT_TRUE(WaitAgent(*c_, kA, src)) << DaemonLog(kA);
  Json::Value p = Id(src);
  p["name"] = "copy";

  // Refusals that leave nothing behind.
  const size_t guests = Count(DB::DashCate::Guest), nics = Count(DB::DashCate::vNic),
               disks = Count(DB::DashCate::vDisk), files = CountDiskFiles();
  auto nothing_left = [&](const char* what) {
    EXPECT_EQ(Count(DB::DashCate::Guest), guests) << what;
    EXPECT_EQ(Count(DB::DashCate::vNic), nics) << what;
    EXPECT_EQ(Count(DB::DashCate::vDisk), disks) << what;
    EXPECT_EQ(CountDiskFiles(), files) << what;
  };
  Json::Value bad = p;
  bad.removeMember("name");
  EXPECT_EQ(RunTask(kA, "clone", bad)["error"]["code"].asInt(), 402);
  Json::Value f;
  f["vgInstFsFreeze"]["result"] = -2;
  f["vgInstFsFreeze"]["out"] = 3;
  Faults(kA, f);
  EXPECT_EQ(RunTask(kA, "clone", p)["error"]["code"].asInt(), 921);
  nothing_left("freeze refused");
  f = Json::Value();
  f["vDiskCloneNonBlocking"]["after"] = 1;
  f["vDiskCloneNonBlocking"]["result"] = -1;
  Faults(kA, f);
  EXPECT_EQ(RunTask(kA, "clone", p)["error"]["code"].asInt(), 904);
  nothing_left("second disk failing");
  f["vDiskCloneNonBlocking"]["result"] = -2;
  Faults(kA, f);
  EXPECT_EQ(RunTask(kA, "clone", p)["error"]["code"].asInt(), 410);
  nothing_left("disk limit");
  ClearFaults();

  Json::Value st = RunTask(kA, "clone", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  const Json::Value& d = st["data"];
  EXPECT_EQ(d["step_desc"].asString(), "Finishing");
  EXPECT_EQ(d["steps_current"].asInt(), 5);
  EXPECT_EQ(d["clone_disk_total"].asUInt64(), (96ull << 20));
  EXPECT_EQ(d["clone_disk_progress"], d["clone_disk_total"]);
  EXPECT_EQ(d["name"].asString(), "copy");
  ASSERT_EQ(d["vdisks"].size(), 2u);
  EXPECT_EQ(d["vnics"].size(), 1u);
  const std::string id = d["guest_id"].asString();
  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["state"].asInt(), 0) << rec;
  Json::Value four(Json::arrayValue);
  for (int i = 0; i < 4; ++i) four.append("unmounted");
  EXPECT_EQ(rec["usbs"], four);
  Json::Value iso(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < src_rec["iso_images"].size(); ++i) iso.append("unmounted");
  EXPECT_EQ(rec["iso_images"], iso);
  EXPECT_FALSE(rec.isMember("creating_host"));
  for (int i = 0; i < 2; ++i) {
    std::string a = RepoDir(kA) + "/" + src_rec["vdisks"][i].asString() + ".qcow2";
    std::string b = RepoDir(kA) + "/" + d["vdisks"][i].asString() + ".qcow2";
    EXPECT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-img", "compare", "-U", a, b}, &out), 0) << out;
  }
  // The running source was frozen for the copy and thawed after it.
  std::string log = c_->LogContents(kA);
  EXPECT_NE(log.find("\"method\":\"fs_freeze\",\"params\":{\"freeze_reason\":4"),
            std::string::npos);
  EXPECT_NE(log.find("\"method\":\"fs_unfreeze\",\"params\":{\"freeze_reason\":4"),
            std::string::npos);
  EXPECT_NE(AgentAnswer(*c_, kA, src, "guest-fsfreeze-status").find("thawed"), std::string::npos);
  G(kA, "poweroff", Id(src));

  // A source without vNICs: 903, no new record.
  const std::string bare = MakeGuest({16}, "bare", false);
  const size_t before = Count(DB::DashCate::Guest);
  Json::Value q = Id(bare);
  q["name"] = "bare-copy";
  EXPECT_EQ(RunTask(kA, "clone", q)["error"]["code"].asInt(), 903);
  EXPECT_EQ(Count(DB::DashCate::Guest), before);
}

Json::Value P2VParams(const std::vector<std::string>& files) {
  Json::Value p;
  p["name"] = "p2v";
  p["get_ova_by"] = "";
  p["vcpu_num"] = 1;
  p["cpu_passthru"] = false;
  p["vram_size"] = 128;
  p["vdiskrepo"] = kRepo;
  Json::Value nic;
  nic["network_id"] = kNetwork;
  nic["vnic_type"] = 1;
  nic["prefer_sriov"] = false;
  p["vnics"].append(nic);
  p["vdisks"] = Json::Value(Json::arrayValue);
  p["vdisk_struct"] = Json::Value(Json::arrayValue);
  for (const auto& f : files) {
    Json::Value d;
    d["vdisk_mode"] = 1;
    d["unmap"] = false;
    d["vdisk_size"] = 0;
    p["vdisks"].append(d);
    Json::Value s;
    s["file_name"] = f;
    p["vdisk_struct"].append(s);
  }
  p["usbs"] = Json::Value(Json::arrayValue);
  return p;
}

TEST_F(GuestMove, OpensPhysicalDiskImagesAsANewGuest) {
  const std::string share = c_->host(kA).root + "/volume1/share";
  fs::create_directories(share);
  std::string out;
  auto run = [&](const std::vector<std::string>& argv) {
    EXPECT_EQ(c_->ExecIn(kA, argv, &out), 0) << out;
  };
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "raw", share + "/raw.img", "4M"});
  run({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 0x7e 0 3M", share + "/raw.img"});
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", share + "/small.qcow2", "1M"});
  run({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x3c 0 1M", share + "/small.qcow2"});
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", share + "/big.qcow2",
       std::to_string((10ull << 30) + 512)});
  fs::create_symlink(share + "/raw.img", share + "/link.img");
  fs::create_directories(c_->host(kA).root + "/volume1/@sys");
  fs::copy_file(share + "/raw.img", c_->host(kA).root + "/volume1/@sys/raw.img");
  fs::create_directories(c_->host(kA).root + "/etc/talvenor");
  std::ofstream(c_->host(kA).root + "/etc/talvenor/secret.img") << "secret";
  // A folder of the share swapped for a link to a folder of root's: the
  // image is opened once beneath the volume, and no link is passed.
  fs::create_directory_symlink(c_->host(kA).root + "/volume1/@sys", share + "/swapped");

  const size_t guests = Count(DB::DashCate::Guest), nics = Count(DB::DashCate::vNic),
               disks = Count(DB::DashCate::vDisk), files = CountDiskFiles();
  auto nothing_left = [&](const std::string& what) {
    EXPECT_EQ(Count(DB::DashCate::Guest), guests) << what;
    EXPECT_EQ(Count(DB::DashCate::vNic), nics) << what;
    EXPECT_EQ(Count(DB::DashCate::vDisk), disks) << what;
    EXPECT_EQ(CountDiskFiles(), files) << what;
  };
  // Images outside a volume's shared folders, through a link, or not plain
  // files: 402 before anything is made.
  for (const std::string& bad :
       {std::string("/volume1/share/link.img"), std::string("/volume1/@sys/raw.img"),
        std::string("/etc/talvenor/secret.img"), std::string("/volume1/share/../share/raw.img"),
        std::string("/volume1/share/swapped/raw.img"),
        std::string("/volume1/share"), std::string("volume1/share/raw.img"), std::string("")}) {
    Json::Value st = RunTask(kA, "p2v_open_in_vm",
                             P2VParams({"/volume1/share/small.qcow2", bad}));
    EXPECT_EQ(st["error"]["code"].asInt(), 402) << bad << st;
    nothing_left(bad);
  }
  Json::Value p = P2VParams({"/volume1/share/small.qcow2"});
  p.removeMember("usbs");
  EXPECT_EQ(RunTask(kA, "p2v_open_in_vm", p)["error"]["code"].asInt(), 402);

  Json::Value f;
  f["vgInstImportLimitCheck"]["result"] = 0;
  f["vgInstImportLimitCheck"]["out"] = false;
  Faults(kA, f);
  EXPECT_EQ(RunTask(kA, "p2v_open_in_vm", P2VParams({"/volume1/share/small.qcow2"}))["error"]
                   ["code"].asInt(),
            931);
  nothing_left("import limit");
  f = Json::Value();
  f["vDiskCreate"]["after"] = 1;
  f["vDiskCreate"]["result"] = -1;
  Faults(kA, f);
  EXPECT_EQ(RunTask(kA, "p2v_open_in_vm",
                    P2VParams({"/volume1/share/small.qcow2", "/volume1/share/small.qcow2"}))
                ["error"]["code"].asInt(),
            904);
  nothing_left("second disk failing");
  ClearFaults();

  std::set<int> steps;
  Json::Value st = RunTask(kA, "p2v_open_in_vm",
                           P2VParams({"/volume1/share/raw.img", "/volume1/share/small.qcow2",
                                      "/volume1/share/big.qcow2"}),
                           &steps);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  const Json::Value& d = st["data"];
  EXPECT_EQ(d["steps_current"].asInt(), 7);
  EXPECT_EQ(d["step_desc"].asString(), "Finishing");
  for (int s : steps) EXPECT_TRUE(s == 0 || s == 2 || s == 3 || s == 6 || s == 7) << s;
  ASSERT_EQ(d["vdisks"].size(), 3u);
  EXPECT_EQ(d["vnics"].size(), 1u);
  Json::Value rec = Record(DB::DashCate::Guest, d["guest_id"].asString());
  EXPECT_EQ(rec["state"].asInt(), 0) << rec;
  EXPECT_TRUE(rec["is_general_vm"].asBool());
  auto disk = [&](int i) { return RepoDir(kA) + "/" + d["vdisks"][i].asString() + ".qcow2"; };
  // The raw image by reflink: same bytes, extents shared with the image.
  EXPECT_EQ(fs::file_size(disk(0)), fs::file_size(share + "/raw.img"));
  run({"/usr/bin/cmp", disk(0), share + "/raw.img"});
  run({"/usr/sbin/filefrag", "-v", disk(0)});
  EXPECT_NE(out.find("shared"), std::string::npos) << out;
  // Converted images: at least 10 GiB, rounded up to whole GiB, same content.
  auto vsize = [&](const std::string& file) {
    c_->ExecIn(kA, {"/usr/bin/qemu-img", "info", "-U", "--output=json", file}, &out);
    Json::Value info;
    talvenor::JsonParse(out.substr(out.find('{')), &info);
    return info["virtual-size"].asUInt64();
  };
  EXPECT_EQ(vsize(disk(1)), 10ull << 30);
  EXPECT_EQ(vsize(disk(2)), 11ull << 30);
  run({"/usr/bin/qemu-img", "compare", "-U", share + "/small.qcow2", disk(1)});
}

// A text VMDK descriptor whose one flat extent of 8 sectors is `extent`.
std::string VmdkDescriptor(const std::string& extent) {
  return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
         "createType=\"monolithicFlat\"\nRW 8 FLAT \"" +
         extent + "\" 0\n";
}

// Images that would make the converter read other files (a root-only key
// here), or of a format not taken, are refused with 904 and nothing kept;
// VMDK, VHD and VHDX images are converted.
TEST_F(GuestMove, P2VTakesOnlyImagesThatNameNoOtherFile) {
  const std::string root = c_->host(kA).root;
  const std::string share = root + "/volume1/share2";
  fs::create_directories(share);
  fs::create_directories(root + "/etc/talvenor");
  const std::string key = root + "/etc/talvenor/secret.bin";
  std::ofstream(key) << std::string(4096, 'K');
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  std::string out;
  auto run = [&](const std::vector<std::string>& argv) {
    EXPECT_EQ(c_->ExecIn(kA, argv, &out), 0) << out;
  };
  std::ofstream(share + "/abs.vmdk") << VmdkDescriptor(key);
  std::ofstream(share + "/rel.vmdk") << VmdkDescriptor("../../etc/talvenor/secret.bin");
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", key, "-F", "raw",
       share + "/backing.qcow2"});
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-o", "data_file=data.raw",
       share + "/datafile.qcow2", "1M"});
  run({"/usr/bin/qemu-img", "create", "-q", "-f", "qed", share + "/a.qed", "1M"});
  const size_t guests = Count(DB::DashCate::Guest), disks = Count(DB::DashCate::vDisk),
               files = CountDiskFiles();
  for (const char* bad : {"abs.vmdk", "rel.vmdk", "backing.qcow2", "datafile.qcow2", "a.qed"}) {
    Json::Value st =
        RunTask(kA, "p2v_open_in_vm", P2VParams({"/volume1/share2/" + std::string(bad)}));
    EXPECT_EQ(st["error"]["code"].asInt(), 904) << bad << st;
    EXPECT_EQ(Count(DB::DashCate::Guest), guests) << bad;
    EXPECT_EQ(Count(DB::DashCate::vDisk), disks) << bad;
    EXPECT_EQ(CountDiskFiles(), files) << bad;
  }
  struct stat st_key;
  ASSERT_EQ(stat(key.c_str(), &st_key), 0);
  EXPECT_EQ(st_key.st_uid, 0u);
  EXPECT_EQ(st_key.st_mode & 07777, 0600u);

  const std::vector<std::pair<std::string, std::string>> good = {
      {"a.vmdk", "vmdk"}, {"a.vhd", "vpc"}, {"a.vhdx", "vhdx"}};
  std::vector<std::string> paths;
  for (const auto& [name, fmt] : good) {
    run({"/usr/bin/qemu-img", "create", "-q", "-f", fmt, share + "/" + name, "2M"});
    run({"/usr/bin/qemu-io", "-f", fmt, "-c", "write -P 0x6b 0 1M", share + "/" + name});
    paths.push_back("/volume1/share2/" + name);
  }
  chmod((share + "/a.vhd").c_str(), 0600);  // root's alone: lent for the run
  Json::Value st = RunTask(kA, "p2v_open_in_vm", P2VParams(paths));
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  ASSERT_EQ(st["data"]["vdisks"].size(), good.size());
  for (size_t i = 0; i < good.size(); ++i)
    run({"/usr/bin/qemu-img", "compare", "-U", "-f", good[i].second, "-F", "qcow2",
         share + "/" + good[i].first,
         RepoDir(kA) + "/" + st["data"]["vdisks"][static_cast<int>(i)].asString() + ".qcow2"});
  struct stat st_vhd;
  ASSERT_EQ(stat((share + "/a.vhd").c_str(), &st_vhd), 0);
  EXPECT_EQ(st_vhd.st_uid, 0u);
  EXPECT_EQ(st_vhd.st_mode & 07777, 0600u);
  for (const auto& e : fs::directory_iterator(RepoDir(kA)))
    EXPECT_NE(e.path().filename().string().rfind(".convert-", 0), 0u) << e.path();
}

}  // namespace
}  // namespace guest_move_test
