// Member add, disjoin and cluster removal between standalone hosts, each in
// its own network namespace, with real etcd members and Open vSwitch; the
// new host is reached over HTTPS with its administrator's login.
//
// The tests of the suite run in order on one set of three hosts: each
// starts from the state the previous one left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "talvenor/member_tls.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kCluster = "ULVO.QXC.Cluster";
constexpr const char* kMember = "ULVO.QXC.Cluster.Member";

bool WaitFor(const std::function<bool()>& cond, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return cond();
}

// Whether process `pid` has ended (gone, or a zombie).
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

bool IsUuid(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

// Lines of a log written after `mark` that contain `text`, in order: the
// position of each, or npos when one is missing.
bool InOrder(const std::string& log, const std::vector<std::string>& texts, std::string* missing) {
  size_t at = 0;
  for (const auto& t : texts) {
    size_t next = log.find(t, at);
    if (next == std::string::npos) {
      *missing = t;
      return false;
    }
    at = next;
  }
  return true;
}

class MemberTest : public talvenor::test::SuiteHosts<MemberTest> {
 protected:
  static constexpr int kHttpsPort = 5001;
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 3;
    o.standalone = true;
    o.https_port = kHttpsPort;
    o.workers = 4;
    o.modules = {"libwebcluster.so", "libnxoapi.so"};
    // The registration child gives up (and withdraws OVS) when no join
    // follows within this many seconds; the cases wait for that twice, so
    // it is short, yet long enough for a join on a busy machine.
    o.extra_settings = {"ovs_join_wait=30", "member_add_ovs_pause=1"};
    Start(o);
  }

  Cluster& c() { return *cluster_; }

  Json::Value AddParams(int i) {
    Json::Value p;
    p["hostname"] = "h" + std::to_string(i);
    p["addr"] = c().host(i).addr;
    p["port"] = 5001;
    p["protocol"] = "https";
    p["username"] = "admin";
    p["password"] = c().admin_password();
    p["otp_code"] = "";
    p["volume_paths"] = Json::Value(Json::arrayValue);
    p["fingerprint"] = c().HttpsFingerprint(i);
    return p;
  }
  CallResult Add(const Json::Value& p) {
    return c().Call(0, kCluster, 1, "member_add", p, Auth::kAdmin, 900);
  }
  CallResult Disjoin(const Json::Value& p) {
    return c().Call(0, kCluster, 1, "disjoin", p, Auth::kAdmin, 900);
  }
  void Create(int i) {
    Json::Value p;
    p["addr"] = c().host(i).addr;
    p["volume_paths"] = Json::Value(Json::arrayValue);
    auto r = c().Call(i, kCluster, 1, "create", p, Auth::kAdmin, 120);
    ASSERT_TRUE(r.success()) << r.raw << c().LogContents(i);
  }
  // Moves H0's one-host cluster back to its own address after a disjoin
  // left it on loopback.
  void BackToOwnAddress() {
    Json::Value p;
    p["addr"] = c().host(0).addr;
    auto r = c().Call(0, kMember, 1, "cluster_ip_update", p, Auth::kAdmin, 120);
    ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  }

  Json::Value Read(int i, const DB::DashCate& cate, const std::string& key, const std::string& part) {
    Json::Value out;
    c().RunInJson(
        i,
        [&] {
          Json::Value v;
          return DB::Dashboard(cate, key).Get(v, part) == 0 ? v : Json::Value();
        },
        &out);
    return out;
  }
  std::vector<std::string> HostIds(int i) {
    Json::Value out;
    c().RunInJson(
        i,
        [] {
          std::vector<std::string> ids;
          Json::Value a(Json::arrayValue);
          DB::DashCate::Host.List(ids);
          for (const auto& id : ids) a.append(id);
          return a;
        },
        &out);
    std::vector<std::string> ids;
    for (const auto& e : out) ids.push_back(e.asString());
    return ids;
  }
  Json::Value Members(int i) {
    Json::Value out;
    c().RunInJson(
        i,
        [] {
          Json::Value m;
          UlvoQXC::EtcdClient().MemberList(&m);
          return m;
        },
        &out);
    return out;
  }
  // Every Host record names one started etcd member, and every member is
  // a host's (no temporary or unstarted member).
  void ExpectConsistent(int i, size_t hosts) {
    Json::Value members = Members(i);
    std::set<std::string> started;
    for (const auto& m : members) {
      EXPECT_FALSE(m["name"].asString().empty()) << "unstarted member " << members;
      EXPECT_EQ(m["name"].asString().find("hyper"), std::string::npos) << members;
      started.insert(m["ID"].asString());
    }
    std::set<std::string> recorded;
    for (const auto& id : HostIds(i)) {
      recorded.insert(Read(i, DB::DashCate::Host, id, "etcd_member_id").asString());
    }
    EXPECT_EQ(recorded.size(), hosts) << members;
    EXPECT_EQ(recorded, started) << members;
  }
  int ArpIgnore(int i) {
    return c().RunIn(i, [] {
      std::ifstream in("/proc/sys/net/ipv4/conf/all/arp_ignore");
      int v = -1;
      in >> v;
      return v;
    });
  }
  int Enabled(int i) { return c().RunIn(i, [] { return UlvoQXC::QXCIsEnabled(); }); }
  bool EtcdRuns(int i) {
    return c().RunIn(i, [] { return UlvoQXC::QXCServicePid("etcd") > 0 ? 1 : 0; }) == 1;
  }
  // The pid of the daemon of `service` on host i, -1 when none runs.
  int ServicePid(int i, const std::string& service) {
    Json::Value pid;
    if (!c().RunInJson(i, [&] { return Json::Value(UlvoQXC::QXCServicePid(service)); }, &pid))
      return -1;
    return pid.asInt();
  }
  size_t Sessions(int i) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(c().host(i).root + "/var/lib/talvenor/sessions", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  void WriteJson(int i, const std::string& rel, const std::string& text) {
    std::ofstream(c().host(i).root + rel) << text;
  }
  void WaitOvsWithdrawn(int i) {
    std::string out;
    EXPECT_TRUE(WaitFor([&] { return c().ExecIn(i, {"/usr/sbin/ip", "link", "show", "ovs_eth0"}, &out) != 0; },
                        150))
        << "the registration child withdraws OVS when no join follows";
  }
  // curl from host `from`'s namespace, failing on HTTP errors too: 0 only
  // when an answer with status 200 came.
  int Curl(int from, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sSf", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return c().ExecIn(from, argv, out);
  }
  // Host `member`'s store seen from host `from`: its client port does not
  // answer, its peer port takes neither plain HTTP nor TLS without a
  // certificate of the cluster.
  void ExpectStoreClosed(int from, int member) {
    const std::string addr = c().host(member).addr;
    std::string out;
    EXPECT_NE(Curl(from,
                   {"-X", "POST", "-d", "{\"key\":\"AA==\",\"range_end\":\"AA==\"}",
                    "http://" + addr + ":2379/v3/kv/range"},
                   &out),
              0)
        << out;
    EXPECT_EQ(out.find("\"kvs\""), std::string::npos) << out;
    for (const std::string& url :
         {"http://" + addr + ":2380/members", "https://" + addr + ":2380/members"}) {
      EXPECT_NE(Curl(from, {"-k", url}, &out), 0) << url << ": " << out;
      EXPECT_EQ(out.find("peerURLs"), std::string::npos) << url << ": " << out;
    }
  }
  // Every key and value of the store: no member's cluster credential, no
  // private key.
  void ExpectNoSecretInStore(int i, const std::vector<int>& members) {
    std::string dump;
    ASSERT_EQ(c().Etcdctl(i, {"get", "--from-key", ""}, &dump), 0) << dump;
    ASSERT_NE(dump.find("/talvenor/dashboard/Host/"), std::string::npos) << dump;
    for (int m : members) {
      const std::string key = c().HostClusterKey(m);
      ASSERT_FALSE(key.empty());
      EXPECT_EQ(dump.find(key), std::string::npos) << "credential of host " << m;
    }
    EXPECT_EQ(dump.find("PRIVATE KEY"), std::string::npos);
    std::ifstream in(c().host(i).root + "/etc/talvenor/cluster_pki/ca.key");
    std::stringstream ca_key;
    ca_key << in.rdbuf();
    ASSERT_FALSE(ca_key.str().empty());
    EXPECT_EQ(dump.find(ca_key.str()), std::string::npos);
  }
  // Host `i`'s store peer certificate and key, copied aside.
  std::string KeepPeerCert(int i) {
    const std::string dir = c().host(0).root + "/tmp/peer" + std::to_string(i);
    fs::create_directories(dir);
    fs::copy_file(c().host(i).root + "/etc/talvenor/cluster_pki/peer.pem", dir + "/peer.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(c().host(i).root + "/etc/talvenor/cluster_pki/peer.key", dir + "/peer.key",
                  fs::copy_options::overwrite_existing);
    return dir;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Host i's libvirt client files (CA, client certificate and key), kept
  // aside.
  std::string KeepLibvirtCert(int i) {
    const std::string dir = c().host(0).root + "/tmp/libvirt" + std::to_string(i);
    fs::create_directories(dir);
    for (const char* f : {"cacert.pem", "clientcert.pem", "clientkey.pem"})
      fs::copy_file(c().host(i).root + "/etc/libvirt/pki/" + f, dir + "/" + f,
                    fs::copy_options::overwrite_existing);
    return dir;
  }
  // A TLS connection from host `from` to host `to`'s libvirtd with the
  // client files kept in `dir`: 0 when the daemon let it in.
  int LibvirtRequest(int from, const std::string& dir, int to, std::string* out) {
    return c().ExecIn(from,
                      {"/usr/bin/timeout", "20", "/usr/bin/virsh", "-c",
                       "qemu+tls://" + c().host(to).addr + "/system?pkipath=" + dir, "uri"},
                      out);
  }
  // A peer request to host `to`'s store member from host `from` with the
  // certificate kept in `dir`.
  int PeerRequest(int from, const std::string& dir, int to, std::string* out) {
    // The CA the store's peers trust: the store's own once the cluster CA
    // was re-keyed.
    const std::string pki = c().host(to).root + "/etc/talvenor/cluster_pki/";
    const std::string ca = fs::exists(pki + "store-ca.pem") ? pki + "store-ca.pem" : pki + "ca.pem";
    return Curl(from,
                {"--http1.1", "--cacert", ca,
                 "--cert", dir + "/peer.pem", "--key", dir + "/peer.key",
                 "https://" + c().host(to).addr + ":2380/members"},
                out);
  }
  // A call of a member method on host `to`'s member HTTPS from host `from`
  // showing the client pair in `dir` (cert.pem, key.pem): 0 when answered.
  int MemberRequest(int from, const std::string& dir, int to, std::string* out) {
    const std::string port = std::to_string(kHttpsPort);
    const std::string name = talvenor::kMemberTlsName;
    return Curl(from,
                {"-k", "--cert", dir + "/cert.pem", "--key", dir + "/key.pem", "--connect-to",
                 name + ":" + port + ":" + c().host(to).addr + ":" + port, "-H",
                 "Content-Type: application/json", "-H",
                 "X-Talvenor-Cluster: " + c().HostClusterKey(to), "-d",
                 R"({"api":"ULVO.QXC.Cluster.Member","version":1,"method":"update_connection"})",
                 "https://" + name + ":" + port + "/webapi/entry.cgi"},
                out);
  }
  // Writes `files` (name, text) into a new folder under host 0's root.
  std::string KeepFiles(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = c().host(0).root + "/tmp/" + name;
    fs::create_directories(dir);
    for (const auto& [f, text] : files) {
      std::ofstream(dir + "/" + f) << text;
      fs::permissions(dir + "/" + f, fs::perms::owner_read | fs::perms::owner_write);
    }
    return dir;
  }
  // After a removal: what a copy of the CA taken before it mints opens
  // neither H2's libvirt daemon nor H0's member HTTPS, while the members'
  // own current certificates do.
  void ExpectStolenCaMintsNothing(const UlvoQXC::CertPair& stolen) {
    const std::string h2_ca = ReadText(c().host(2).root + "/etc/libvirt/pki/cacert.pem");
    const std::string addr = c().host(1).addr;
    UlvoQXC::CertPair libvirt, member, h0_member;
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueClient(stolen, addr, UlvoQXC::kLibvirtClientUnit, &libvirt));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueClient(stolen, addr, UlvoQXC::kMemberUnit, &member, true));
    std::string out;
    const std::string minted_libvirt = KeepFiles(
        "minted-libvirt",
        {{"cacert.pem", h2_ca}, {"clientcert.pem", libvirt.cert}, {"clientkey.pem", libvirt.key}});
    EXPECT_NE(LibvirtRequest(1, minted_libvirt, 2, &out), 0) << out;
    const std::string h2_pki = c().host(2).root + "/etc/talvenor/cluster_pki/";
    const std::string own = KeepFiles(
        "member2", {{"cert.pem", ReadText(h2_pki + "member.pem")},
                    {"key.pem", ReadText(h2_pki + "member.key")}});
    const std::string minted = KeepFiles("minted-member", {{"cert.pem", member.cert},
                                                           {"key.pem", member.key}});
    EXPECT_EQ(MemberRequest(2, own, 0, &out), 0) << out;
    EXPECT_NE(out.find("\"success\":true"), std::string::npos) << out;
    out.clear();
    EXPECT_NE(MemberRequest(1, minted, 0, &out), 0) << out;
    EXPECT_EQ(out.find("\"success\""), std::string::npos) << out;
  }
  std::string LogSince(int i, size_t mark) {
    std::string log = c().LogContents(i);
    return mark < log.size() ? log.substr(mark) : "";
  }

  // Whether the file at `path` holds `text` anywhere: read a piece at a
  // time, each piece searched together with the end of the one before, so
  // that a text across two pieces is found as well.
  static bool FileHolds(const fs::path& path, const std::string& text) {
    if (text.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    const size_t carry = text.size() - 1;
    std::string buf(carry + (1u << 20), '\0');
    size_t have = 0;  // bytes of `buf` in use
    while (in) {
      in.read(buf.data() + have, static_cast<std::streamsize>(buf.size() - have));
      const size_t got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      have += got;
      if (std::string_view(buf.data(), have).find(text) != std::string_view::npos) return true;
      const size_t keep = std::min(carry, have);
      std::memmove(buf.data(), buf.data() + have - keep, keep);
      have = keep;
    }
    return false;
  }
  // No file under any host's root holds the admin password the adds sent.
  void ExpectNoPasswordOnAnyHost() {
    const std::string pw = c().admin_password();
    for (int i = 0; i < c().size(); ++i) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(c().host(i).root, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) > (64u << 20)) continue;
        EXPECT_FALSE(FileHolds(it->path(), pw)) << it->path();
      }
    }
  }

  // The suite's hosts, as its tests name them.
  static inline Cluster*& cluster_ = c_;
  static std::string h1_key_;
};
std::string MemberTest::h1_key_;

TEST_F(MemberTest, A_RefusedAddsChangeNothing) {
  Create(0);
  fs::create_directories(c().host(1).root + "/volume1");
  size_t mark = c().LogContents(0).size();

  Json::Value no_name = AddParams(1);
  no_name.removeMember("hostname");
  EXPECT_EQ(Add(no_name).error_code(), 402);
  Json::Value bad_port = AddParams(1);
  bad_port["port"] = 70000;
  EXPECT_EQ(Add(bad_port).error_code(), 402);

  // The join hands over the cluster's secrets: plain http, an add without
  // the certificate's fingerprint and a host that shows another certificate
  // than the confirmed one are refused before a login reaches it.
  const size_t sessions = Sessions(1);
  const size_t mark1 = c().LogContents(1).size();
  Json::Value plain = AddParams(1);
  plain["protocol"] = "http";
  plain["port"] = 5000;
  auto r = Add(plain);
  EXPECT_EQ(r.error_code(), 530) << r.raw;
  EXPECT_NE(r.data()["reason"].asString().find("https"), std::string::npos) << r.raw;
  Json::Value no_pin = AddParams(1);
  no_pin.removeMember("fingerprint");
  EXPECT_EQ(Add(no_pin).error_code(), 530);
  Json::Value other = AddParams(1);
  other["fingerprint"] = c().HttpsFingerprint(2);
  ASSERT_EQ(other["fingerprint"].asString().size(), 95u);
  ASSERT_NE(other["fingerprint"], AddParams(1)["fingerprint"]);
  r = Add(other);
  EXPECT_EQ(r.error_code(), 531) << r.raw;
  EXPECT_EQ(Sessions(1), sessions);
  EXPECT_EQ(c().LogContents(1).find("ULVO.API.Auth", mark1), std::string::npos)
      << LogSince(1, mark1);

  Json::Value wrong = AddParams(1);
  wrong["password"] = "Not-the-password-1";
  r = Add(wrong);
  EXPECT_EQ(r.error_code(), 409) << r.raw;
  EXPECT_NE(LogSince(0, mark).find("Rollback"), std::string::npos);

  // A stopped package on the new host stops the add.
  WriteJson(1, "/etc/talvenor/package.json", "{\"running\": false}\n");
  Json::Value pkg = AddParams(1);
  pkg["package_volume_path"] = "/volume1";
  r = Add(pkg);
  fs::remove(c().host(1).root + "/etc/talvenor/package.json");
  EXPECT_EQ(r.error_code(), 1006) << r.raw;

  // A new host that requires a newer operating system.
  WriteJson(1, "/etc/talvenor/version.json",
            "{\"vernum\":6000,\"critnum\":0,\"compatible_vernum\":6000,\"compatible_critnum\":0}\n");
  r = Add(AddParams(1));
  fs::remove(c().host(1).root + "/etc/talvenor/version.json");
  EXPECT_EQ(r.error_code(), 506) << r.raw;

  // The size limit: "1" and missing both refuse.
  auto set_limit = [&](const char* v) {
    return c().RunIn(0, [&] {
      DB::Dashboard cc(DB::DashCate::ClusterController, DB::kSkipPath);
      return v ? cc.Set(std::string(v), "max_size_cluster") : cc.RmDirForce("max_size_cluster");
    });
  };
  ASSERT_EQ(set_limit("1"), 0);
  EXPECT_EQ(Add(AddParams(1)).error_code(), 508);
  ASSERT_EQ(set_limit(nullptr), 0);
  EXPECT_EQ(Add(AddParams(1)).error_code(), 508);
  ASSERT_EQ(set_limit("16"), 0);

  // A firewall drop of the peer port on the new host.
  std::string out;
  ASSERT_EQ(c().ExecIn(1, {"/usr/sbin/nft", "add table inet tvtest"}, &out), 0) << out;
  ASSERT_EQ(c().ExecIn(1, {"/usr/sbin/nft", "add chain inet tvtest in { type filter hook input priority 0 ; }"},
                       &out),
            0)
      << out;
  ASSERT_EQ(c().ExecIn(1, {"/usr/sbin/nft", "add rule inet tvtest in iifname eth0 tcp dport 2380 drop"}, &out), 0)
      << out;
  r = Add(AddParams(1));
  c().ExecIn(1, {"/usr/sbin/nft", "delete table inet tvtest"}, &out);
  EXPECT_EQ(r.error_code(), 524) << r.raw;
  Json::Value fw;
  talvenor::JsonParse("{\"fw_deny\":{\"hosts\":[\"h1\"],\"ports\":[\"2380\"]}}", &fw);
  EXPECT_EQ(r.data(), fw) << r.raw;

  // No Open vSwitch on the new host: 517, arp_ignore put back.
  ASSERT_EQ(ArpIgnore(1), 0);
  WriteJson(1, "/etc/talvenor/faults.json", "{\"ovs_feasibility\": 1}\n");
  r = Add(AddParams(1));
  fs::remove(c().host(1).root + "/etc/talvenor/faults.json");
  EXPECT_EQ(r.error_code(), 517) << r.raw << LogSince(0, mark);
  EXPECT_EQ(ArpIgnore(1), 0);

  // The join refuses an add without volume paths: everything is undone.
  mark = c().LogContents(0).size();
  Json::Value no_volumes = AddParams(1);
  no_volumes.removeMember("volume_paths");
  r = Add(no_volumes);
  EXPECT_EQ(r.error_code(), 402) << r.raw << LogSince(0, mark);
  std::string log = LogSince(0, mark);
  std::string missing;
  EXPECT_TRUE(InOrder(log, {"Rollback", "Rollback hyper", "Rollback dashboard host:"}, &missing))
      << missing << "\n" << log;
  EXPECT_EQ(Members(0).size(), 1u) << Members(0);
  EXPECT_EQ(HostIds(0).size(), 1u);
  EXPECT_EQ(ArpIgnore(1), 0);
  EXPECT_EQ(Enabled(1), 0);
  ExpectConsistent(0, 1);
  WaitOvsWithdrawn(1);
}

TEST_F(MemberTest, B_AddJoinsTheNewHost) {
  size_t mark0 = c().LogContents(0).size();
  size_t mark1 = c().LogContents(1).size();
  size_t sessions = Sessions(1);
  auto r = Add(AddParams(1));
  ASSERT_TRUE(r.success()) << r.raw << LogSince(0, mark0) << LogSince(1, mark1);
  std::string id = r.data()["hostid"].asString();
  ASSERT_TRUE(IsUuid(id)) << r.raw;

  std::string list;
  ASSERT_EQ(c().Etcdctl(0, {"member", "list"}, &list), 0) << list;
  EXPECT_NE(list.find(", started, h0, "), std::string::npos) << list;
  EXPECT_NE(list.find(", started, h1, https://" + c().host(1).addr + ":2380,"), std::string::npos)
      << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  ExpectConsistent(0, 2);
  Json::Value rec = Read(0, DB::DashCate::Host, id, "object");
  EXPECT_EQ(rec["hostname"].asString(), "h1");
  EXPECT_EQ(rec["management_ip"].asString(), c().host(1).addr);
  EXPECT_EQ(Enabled(1), 1);
  EXPECT_EQ(ArpIgnore(1), 1);

  std::string missing;
  EXPECT_TRUE(InOrder(LogSince(1, mark1),
                      {"Start service [statekeeper]", "Start service [etcd]", "Start service [libvirtd]",
                       "Start service [ulvoqxcd]", "Start service [ulvohostcommd]",
                       "Start service [ulvohostcmdd]", "Start service [ulvovncrelayd]"},
                      &missing))
      << missing;
  EXPECT_TRUE(InOrder(LogSince(0, mark0),
                      {"Send before_join webapi", "Let remote register ovs", "Check remote ovs",
                       "Start to member add " + c().host(1).addr, "Let remote join success"},
                      &missing))
      << missing << LogSince(0, mark0);
  EXPECT_EQ(LogSince(0, mark0).find("Rollback etcd"), std::string::npos);
  // The add's login on H1 was ended.
  EXPECT_EQ(Sessions(1), sessions);

  // A host of this cluster cannot be added again.
  r = Add(AddParams(1));
  EXPECT_EQ(r.error_code(), 512) << r.raw;
  ExpectConsistent(0, 2);
}

TEST_F(MemberTest, B2_TheStoreIsClosedToOthersAndHoldsNoSecret) {
  // H2 stands outside the cluster, H1 is a member: neither reaches H0's
  // store through its client port or without a peer certificate.
  ExpectStoreClosed(2, 0);
  ExpectStoreClosed(1, 0);
  ExpectStoreClosed(0, 1);
  ExpectNoSecretInStore(0, {0, 1});
  ExpectNoSecretInStore(1, {0, 1});
  // Members hold the CA and the credential in root-only files.
  for (int i : {0, 1}) {
    for (const char* f : {"/etc/talvenor/cluster.key", "/etc/talvenor/cluster_pki/ca.key",
                          "/etc/talvenor/cluster_pki/peer.key"}) {
      struct stat st {};
      ASSERT_EQ(stat((c().host(i).root + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  EXPECT_EQ(c().HostClusterKey(0), c().HostClusterKey(1));
  // A member's own certificate opens the peer port of another.
  std::string out;
  EXPECT_EQ(PeerRequest(1, KeepPeerCert(1), 0, &out), 0) << out;
  EXPECT_NE(out.find("h0"), std::string::npos) << out;
  // The pairs of the cluster's CA that H1's QEMU reads (its migration pair,
  // a disk-export client pair) are no store peers.
  const std::string qemu_pairs = c().host(0).root + "/tmp/qemu-pairs";
  for (const char* kind : {"migrate", "export"}) fs::create_directories(qemu_pairs + "/" + kind);
  fs::copy_file(c().host(1).root + "/etc/libvirt/pki/migratecert.pem",
                qemu_pairs + "/migrate/peer.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(c().host(1).root + "/etc/libvirt/pki/migratekey.pem",
                qemu_pairs + "/migrate/peer.key", fs::copy_options::overwrite_existing);
  const std::string h1_addr = c().host(1).addr;
  ASSERT_EQ(c().RunIn(1,
                      [&] {
                        UlvoQXC::CertPair ca, client;
                        return UlvoQXC::ClusterCaLoad(&ca) &&
                                       UlvoQXC::ClusterCaIssueExportClient(ca, h1_addr, &client) &&
                                       talvenor::WriteFileAtomic(qemu_pairs + "/export/peer.pem",
                                                                 client.cert, 0600) &&
                                       talvenor::WriteFileAtomic(qemu_pairs + "/export/peer.key",
                                                                 client.key, 0600)
                                   ? 0
                                   : 1;
                      }),
            0);
  for (const char* kind : {"migrate", "export"}) {
    EXPECT_NE(PeerRequest(1, qemu_pairs + "/" + kind, 0, &out), 0) << kind << ": " << out;
    EXPECT_EQ(out.find("peerURLs"), std::string::npos) << kind << ": " << out;
  }
  // On a member, only root reaches the store's
  // client port: the guests' QEMU account can neither write nor read it.
  const std::string put =
      "{\"key\":\"" + std::string("L3RhbHZlbm9yL2d1ZXN0LXdyaXRl") + "\",\"value\":\"eA==\"}";
  const std::string range = "{\"key\":\"L3RhbHZlbm9yLw==\",\"range_end\":\"L3RhbHZlbm9yMA==\"}";
  auto as = [&](int i, const char* user, const std::string& path, const std::string& body) {
    return c().ExecIn(i,
                      {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/curl", "-sSf",
                       "--max-time", "10", "-X", "POST", "-d", body,
                       "http://127.0.0.1:2379/v3/kv/" + path},
                      &out);
  };
  for (int i : {0, 1}) {
    EXPECT_NE(as(i, "libvirt-qemu", "put", put), 0) << i << ": " << out;
    EXPECT_NE(as(i, "libvirt-qemu", "range", range), 0) << i << ": " << out;
    EXPECT_EQ(out.find("\"kvs\""), std::string::npos) << i << ": " << out;
    // Nor the workers' default account, which other programs share: the
    // workers reach the store through the client, as root.
    EXPECT_NE(as(i, "nobody", "range", range), 0) << i << ": " << out;
    EXPECT_EQ(out.find("\"kvs\""), std::string::npos) << i << ": " << out;
  }
  ASSERT_EQ(c().Etcdctl(0, {"get", "/talvenor/guest-write"}, &out), 0) << out;
  EXPECT_EQ(out.find("guest-write"), std::string::npos) << out;
}

// The founder and the joined host each run every agent of a member, and
// the cluster daemon brings a killed heartbeat or disk export back.
TEST_F(MemberTest, B3_EveryMemberRunsItsAgentsAndTheyComeBack) {
  // service -> what its process's command line names
  const std::map<std::string, std::string> agents = {
      {"etcd", "etcd"},         {"hostwatch", "tvhostwatch"}, {"libvirtd", "libvirtd"},
      {"guestevents", "tvguestevents"}, {"diskexport", "tvdiskexport"},
      {"ulvoqxcd", "tvsupervisor"}};
  auto cmdline = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
  };
  for (int i : {0, 1}) {
    for (const auto& [service, program] : agents) {
      int pid = ServicePid(i, service);
      ASSERT_GT(pid, 0) << "host " << i << " runs no " << service << LogSince(i, 0);
      EXPECT_NE(cmdline(pid).find(program), std::string::npos)
          << "host " << i << " " << service << ": " << cmdline(pid);
    }
    EXPECT_EQ(c().RunIn(i, [] { return UlvoQXC::QXCServiceIsAlive("ulvoqxcd") ? 1 : 0; }), 1);
  }
  // Killed on the joined host: each runs again within 10 s, a new process.
  for (const char* service : {"hostwatch", "diskexport"}) {
    const int before = ServicePid(1, service);
    ASSERT_EQ(kill(before, SIGKILL), 0) << service;
    int after = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
          after = ServicePid(1, service);
          return after > 0 && after != before;
        },
        10))
        << service << " not started again" << c().LogContents(1);
    if (after > 0) {
      EXPECT_NE(cmdline(after).find(agents.at(service)), std::string::npos);
    }
  }
  // The supervisor logs each restart once it is done.
  EXPECT_TRUE(WaitFor(
      [&] {
        return c().LogContents(1).find("Service [diskexport] had ended: started again") !=
               std::string::npos;
      },
      5));
}

TEST_F(MemberTest, C_DisjoinRemovesTheHost) {
  std::vector<std::string> ids = HostIds(0);
  ASSERT_EQ(ids.size(), 2u);
  const std::string h0 = Read(0, DB::DashCate::Host, ids[0], "object")["hostname"].asString() == "h0" ? ids[0] : ids[1];
  const std::string h1 = h0 == ids[0] ? ids[1] : ids[0];

  Json::Value self;
  self["hostid"] = h0;
  EXPECT_EQ(Disjoin(self).error_code(), 402);
  Json::Value bad;
  bad["hostid"] = h1;
  bad["reserve_repo_data"] = "yes";
  EXPECT_EQ(Disjoin(bad).error_code(), 402);

  // The leaving host's own clean-up failing answers an error, never success.
  WriteJson(1, "/etc/talvenor/faults.json", "{\"task_cleanup\": 5}\n");
  auto own = c().Call(1, kMember, 1, "disjoin");
  fs::remove(c().host(1).root + "/etc/talvenor/faults.json");
  EXPECT_EQ(own.error_code(), 503) << own.raw;
  EXPECT_TRUE(Read(0, DB::DashCate::Host, h1, "object").isObject());
  EXPECT_EQ(Enabled(1), 1);

  // A guest stored on H1 runs on H0: H1 refuses to leave, its records stay.
  const std::string repo = talvenor::test::NewUuid();
  const std::string guest = talvenor::test::NewUuid();
  ASSERT_EQ(c().RunIn(0, [&] {
    Json::Value r(Json::objectValue), g(Json::objectValue);
    r["repository_id"] = repo;
    r["host_id"] = h1;
    r["location_volume"] = "/volume1";
    r["name"] = "r1";
    g["guest_id"] = guest;
    g["name"] = "g1";
    g["repository_id"] = repo;
    g["host_id"] = h0;
    return DB::Dashboard(DB::DashCate::Repository, repo).Set(r, "object") == 0 &&
                   DB::Dashboard(DB::DashCate::Guest, guest).Set(g, "object") == 0 &&
                   DB::Dashboard(DB::DashCate::Guest, guest).Set("running", "state") == 0
               ? 0
               : 1;
  }), 0);
  Json::Value p;
  p["hostid"] = h1;
  auto r = Disjoin(p);
  EXPECT_EQ(r.error_code(), 510) << r.raw << c().LogContents(0);
  EXPECT_TRUE(Read(0, DB::DashCate::Host, h1, "object").isObject());
  EXPECT_TRUE(Read(0, DB::DashCate::Repository, repo, "object").isObject());
  ExpectConsistent(0, 2);
  ASSERT_EQ(c().RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Guest, guest).Set("stopped", "state"); }), 0);

  h1_key_ = c().HostClusterKey(1);
  ASSERT_FALSE(h1_key_.empty());
  // The daemons H1 runs as a member.
  std::map<std::string, int> daemons;
  for (const char* service : {"libvirtd", "snapreceiver"}) {
    daemons[service] = ServicePid(1, service);
    EXPECT_GT(daemons[service], 0) << service << c().LogContents(1);
  }
  r = Disjoin(p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_TRUE(r.data().isNull());
  EXPECT_FALSE(Read(0, DB::DashCate::Host, h1, "object").isObject());
  EXPECT_FALSE(Read(0, DB::DashCate::Repository, repo, "object").isObject());
  EXPECT_FALSE(Read(0, DB::DashCate::Guest, guest, "object").isObject());
  ExpectConsistent(0, 1);
  EXPECT_EQ(c().Call(1, kMember, 1, "export").error_code(), 505);
  EXPECT_FALSE(EtcdRuns(1));
  EXPECT_EQ(Enabled(1), 0);
  EXPECT_EQ(Read(0, DB::DashCate::Host, h0, "object")["management_ip"].asString(), "127.0.0.1");
  // The host outside the cluster runs none of them any more.
  for (const auto& [service, pid] : daemons) {
    EXPECT_EQ(ServicePid(1, service), -1) << service;
    EXPECT_TRUE(pid <= 0 || WaitFor([pid = pid] { return Ended(pid); }, 15))
        << service << " (pid " << pid << ") still runs";
  }

  // H1's copy of the cluster credential no longer opens H0; H0's own does,
  // over member TLS only: on plain HTTP it is refused unchecked.
  auto old_key = c().CallWithKey(0, "ULVO.QXC.Cluster.Member", 1, "update_connection",
                                 Json::Value(Json::objectValue), h1_key_);
  EXPECT_FALSE(old_key.success()) << old_key.raw;
  auto new_key = c().CallWithKey(0, "ULVO.QXC.Cluster.Member", 1, "update_connection",
                                 Json::Value(Json::objectValue), c().HostClusterKey(0));
  EXPECT_TRUE(new_key.success()) << new_key.raw;
  std::string body = "{\"api\":\"ULVO.QXC.Cluster.Member\",\"version\":1,\"method\":\"update_connection\"}";
  auto in_clear = c().Http(0, "http://127.0.0.1:5000/webapi/entry.cgi", &body,
                           {"Content-Type: application/json", "X-Talvenor-Cluster: " + c().HostClusterKey(0)});
  EXPECT_EQ(in_clear.error_code(), 105) << in_clear.raw;
  BackToOwnAddress();
}

TEST_F(MemberTest, D_DisjoinOfAStoppedHostAndOfOneThatStaysOperational) {
  // A host whose web service is down: its records and member go all the
  // same (its etcd member keeps running, so the store keeps its quorum).
  auto r = Add(AddParams(1));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  std::string h1 = r.data()["hostid"].asString();
  ASSERT_GT(c().host(1).api_pid, 0);
  kill(c().host(1).api_pid, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return !c().Call(1, kMember, 1, "export", Json::Value(Json::objectValue),
                                             Auth::kNone, 5).transport_ok; },
                      60));
  Json::Value p;
  p["hostid"] = h1;
  r = Disjoin(p);
  EXPECT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_FALSE(Read(0, DB::DashCate::Host, h1, "object").isObject());
  ExpectConsistent(0, 1);
  // H1 comes back still believing in the cluster: take it off by force.
  c().Stop(1);
  ASSERT_TRUE(c().Start(1));
  ASSERT_EQ(Enabled(1), 1);
  Json::Value force;
  force["force"] = true;
  auto forced = c().Call(1, kCluster, 1, "remove", force, Auth::kAdmin, 120);
  EXPECT_TRUE(forced.success()) << forced.raw;
  EXPECT_EQ(Enabled(1), 0);
  BackToOwnAddress();

  // remain_operational: H1 keeps a one-host cluster of its own data.
  r = Add(AddParams(1));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  h1 = r.data()["hostid"].asString();
  p["hostid"] = h1;
  p["remain_operational"] = true;
  r = Disjoin(p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(1);
  ExpectConsistent(0, 1);
  EXPECT_EQ(Members(1).size(), 1u) << Members(1);
  EXPECT_EQ(Enabled(1), 1);
  auto exported = c().Call(1, kMember, 1, "export");
  ASSERT_TRUE(exported.success()) << exported.raw;
  EXPECT_EQ(exported.data()["host"]["host_id"].asString(), h1);
  BackToOwnAddress();
}

TEST_F(MemberTest, E_ImportBringsTheHostsDataUnlessGuestsCollide) {
  // H1 runs its own cluster (previous test); give it a repository and a guest.
  Json::Value own_id;
  ASSERT_TRUE(c().RunInJson(1, [] { return Json::Value(DB::DBLocalhostID()); }, &own_id));
  const std::string repo = talvenor::test::NewUuid();
  const std::string guest = talvenor::test::NewUuid();
  ASSERT_EQ(c().RunIn(1, [&] {
    Json::Value r(Json::objectValue), g(Json::objectValue);
    r["repository_id"] = repo;
    r["host_id"] = own_id.asString();
    r["location_volume"] = "/volume1";
    r["name"] = "r1";
    g["guest_id"] = guest;
    g["name"] = "gx";
    g["repository_id"] = repo;
    g["host_id"] = own_id.asString();
    return DB::Dashboard(DB::DashCate::Repository, repo).Set(r, "object") == 0 &&
                   DB::Dashboard(DB::DashCate::Guest, guest).Set(g, "object") == 0
               ? 0
               : 1;
  }), 0);
  auto before = c().Call(1, kMember, 1, "export");
  ASSERT_TRUE(before.success()) << before.raw;

  // H0's cluster holds a guest with the same id.
  Json::Value h0_id;
  ASSERT_TRUE(c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &h0_id));
  ASSERT_EQ(c().RunIn(0, [&] {
    Json::Value g(Json::objectValue);
    g["guest_id"] = guest;
    g["name"] = "g0";
    g["host_id"] = h0_id.asString();
    return DB::Dashboard(DB::DashCate::Guest, guest).Set(g, "object");
  }), 0);
  Json::Value p = AddParams(1);
  p["import"] = true;
  auto r = Add(p);
  EXPECT_EQ(r.error_code(), 516) << r.raw << c().LogContents(0);
  EXPECT_EQ(r.data()["block_action_guests"].asString(), "gx") << r.raw;
  EXPECT_EQ(Enabled(1), 1);
  auto after = c().Call(1, kMember, 1, "export");
  ASSERT_TRUE(after.success()) << after.raw;
  EXPECT_EQ(after.data(), before.data());
  ExpectConsistent(0, 1);

  ASSERT_EQ(c().RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Guest, guest).RmDirForce(); }), 0);
  r = Add(p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(1);
  EXPECT_EQ(r.data()["hostid"].asString(), own_id.asString());
  EXPECT_EQ(Read(0, DB::DashCate::Repository, repo, "object")["host_id"].asString(), own_id.asString());
  EXPECT_EQ(Read(0, DB::DashCate::Guest, guest, "object")["name"].asString(), "gx");
  ExpectConsistent(0, 2);
}

TEST_F(MemberTest, F_RemoveDissolvesOnlyAOneHostCluster) {
  auto r = c().Call(0, kCluster, 1, "remove", Json::Value(Json::objectValue), Auth::kAdmin, 120);
  EXPECT_EQ(r.error_code(), 509) << r.raw;
  EXPECT_NE(c().LogContents(0).find("Not allow remove cluster when size > 1"), std::string::npos);

  Json::Value id;
  ASSERT_TRUE(c().RunInJson(1, [] { return Json::Value(DB::DBLocalhostID()); }, &id));
  Json::Value p;
  p["hostid"] = id.asString();
  r = Disjoin(p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);

  r = c().Call(0, kCluster, 1, "remove", Json::Value(Json::objectValue), Auth::kAdmin, 120);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_TRUE(r.data().isNull());
  EXPECT_EQ(Enabled(0), 0);
  EXPECT_FALSE(EtcdRuns(0));
  EXPECT_EQ(c().Call(0, kCluster, 1, "remove").error_code(), 505);

  // Forced: answered without waiting for a lock another holder keeps.
  Create(0);
  pid_t holder = c().SpawnIn(0, [] {
    DB::DashLock lock(10, DB::DashLockTable::none, DB::DashLockTable::allcategory);
    if (!lock.IsLocked()) return 1;
    sleep(120);
    return 0;
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        return c().RunIn(0, [] {
          DB::DashLock probe(0, DB::DashLockTable::none, DB::DashLockTable::allcategory);
          return probe.IsLocked() ? 0 : 1;
        }) == 1;
      },
      30));
  Json::Value force;
  force["force"] = true;
  r = c().Call(0, kCluster, 1, "remove", force, Auth::kAdmin, 30);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Enabled(0), 0);
  EXPECT_FALSE(EtcdRuns(0));
  kill(holder, SIGKILL);
  c().WaitChild(holder);
}

// What the refused adds, the joins, the disjoins, the import and the
// removals left behind: no copy of the password anywhere. (The suite runs
// as two groups on hosts of their own; each ends with this look.)
TEST_F(MemberTest, F2_NoSecretLeftAfterTheRemovals) { ExpectNoPasswordOnAnyHost(); }

TEST_F(MemberTest, G_ThreeHostsWithAPackagePush) {
  // H0's libvirtd runs before the cluster exists, as after a host start:
  // it listens on no TLS port until the cluster gives it a certificate.
  ASSERT_EQ(c().RunIn(0, [] { return UlvoQXC::QXCServiceManage("libvirtd", 0); }), 0);
  Create(0);
  auto r = Add(AddParams(1));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  const std::string h1 = r.data()["hostid"].asString();
  ExpectConsistent(0, 2);

  // H2 has no package: it is pushed, installed and started first.
  fs::create_directories(c().host(2).root + "/volume1");
  WriteJson(2, "/etc/talvenor/package.json", "{\"installed\": false}\n");
  Json::Value p = AddParams(2);
  p["package_volume_path"] = "/volume1";
  r = Add(p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(2);
  Json::Value pkg;
  ASSERT_TRUE(talvenor::JsonFromFile(c().host(2).root + "/etc/talvenor/package.json", &pkg));
  EXPECT_TRUE(pkg["installed"].asBool()) << pkg;
  EXPECT_TRUE(pkg["running"].asBool()) << pkg;
  EXPECT_EQ(pkg["volume"].asString(), "/volume1");
  EXPECT_TRUE(fs::is_empty(c().host(2).root + "/var/lib/talvenor/package/upload")) << "upload cleaned";
  ExpectConsistent(0, 3);
  ExpectConsistent(2, 3);

  ExpectNoSecretInStore(2, {0, 1, 2});
  const std::string h1_cert = KeepPeerCert(1);
  const std::string h2_cert = KeepPeerCert(2);
  const std::string h1_libvirt = KeepLibvirtCert(1);
  const std::string h0_libvirt = KeepLibvirtCert(0);
  const std::string old_key = c().HostClusterKey(1);
  // A copy of the CA a stranger takes from H1's files while it is a member.
  const std::string h1_pki = c().host(1).root + "/etc/talvenor/cluster_pki/";
  const UlvoQXC::CertPair stolen{ReadText(h1_pki + "ca.pem"), ReadText(h1_pki + "ca.key")};
  ASSERT_FALSE(stolen.key.empty());
  std::string out;
  ASSERT_EQ(PeerRequest(1, h1_cert, 0, &out), 0) << out;
  // The members' libvirt daemons take each other's certificates: H0's was
  // started again with its certificate by the create, H2's by its join.
  ASSERT_EQ(LibvirtRequest(1, h1_libvirt, 2, &out), 0)
      << out << ReadText(c().host(2).root + "/var/log/talvenor/libvirtd.log");
  EXPECT_EQ(LibvirtRequest(1, h1_libvirt, 0, &out), 0) << out << c().LogContents(0);

  // H2 answers the re-key's "switch" with a refusal while it runs. The
  // store's quorum needs its member, so no member drops the former CA
  // yet: H2's supervisor retries the job (each failed try logged with its
  // reason) until it switched and trusts the new CA alone, and then H0
  // drops the former CA too.
  const std::string faults = c().host(2).root + "/etc/talvenor/faults.json";
  std::ofstream(faults) << R"({"ca_rekey_stage_refused": "switch"})";
  fs::permissions(faults, fs::perms::owner_read | fs::perms::owner_write);
  const size_t h2_mark = c().LogContents(2).size();
  const size_t h0_mark = c().LogContents(0).size();
  Json::Value d;
  d["hostid"] = h1;
  r = Disjoin(d);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_TRUE(r.data()["ca_rekey_pending"].asBool()) << r.raw;
  EXPECT_TRUE(WaitFor([&] {
    return LogSince(2, h2_mark).find("had not finished failed again (try 1 of") !=
           std::string::npos;
  }, 60)) << LogSince(2, h2_mark);
  // (On a loaded machine an earlier try may fail for another reason first,
  // a store request that timed out say: the refused stage is seen at a
  // later one.)
  EXPECT_TRUE(WaitFor([&] {
    return LogSince(2, h2_mark).find("\"switch\" stage failed here") != std::string::npos;
  }, 120)) << LogSince(2, h2_mark);
  fs::remove(faults);
  // The job ends (read as absent, not as unreadable) once both finished.
  ASSERT_TRUE(WaitFor([&] {
    return c().RunIn(0, [] {
      Json::Value v;
      return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Get(v, "ca_rekey");
    }) == 2;
  }, 150)) << LogSince(2, h2_mark) << LogSince(0, h0_mark);
  EXPECT_NE(LogSince(2, h2_mark).find("finished, while it ran, the re-key"), std::string::npos);
  EXPECT_NE(LogSince(0, h0_mark).find("finished, while it ran, the re-key"), std::string::npos);
  ExpectConsistent(0, 2);
  // H2 still reaches the cluster with the renewed credential.
  EXPECT_EQ(c().HostClusterKey(2), c().HostClusterKey(0));
  EXPECT_NE(c().HostClusterKey(0), old_key);
  ExpectNoSecretInStore(0, {0, 2});
  // The departed host's peer certificate opens neither remaining member,
  // nor does a member's of the former CA; a member's current one does.
  for (int to : {0, 2}) {
    EXPECT_NE(PeerRequest(1, h1_cert, to, &out), 0) << to << ": " << out;
    EXPECT_EQ(out.find("peerURLs"), std::string::npos) << out;
  }
  EXPECT_NE(PeerRequest(2, h2_cert, 0, &out), 0) << out;
  EXPECT_EQ(PeerRequest(2, KeepPeerCert(2), 0, &out), 0) << out;
  EXPECT_NE(out.find("peerURLs"), std::string::npos) << out;
  // H2's running libvirt daemon took the new revocation list: the departed
  // host's certificate no longer opens it, a member's still does.
  EXPECT_NE(LibvirtRequest(1, h1_libvirt, 2, &out), 0)
      << out << ReadText(c().host(2).root + "/var/log/talvenor/libvirtd.log");
  // Both members hold the one revocation list the store holds, the new
  // CA's first: the remover made it once and H2 took it at the re-key's
  // first stage (a list of its own would share the number).
  const std::string stored_crl =
      Read(0, DB::DashCate::ClusterController, DB::kSkipPath, "ca_crl").asString();
  EXPECT_NE(stored_crl.find("BEGIN X509 CRL"), std::string::npos) << stored_crl;
  for (int i : {0, 2})
    EXPECT_EQ(ReadText(c().host(i).root + "/etc/talvenor/cluster_pki/crl.pem"), stored_crl)
        << "host " << i;
  // (The files H0 holds now: the removal re-keyed the CA.)
  KeepLibvirtCert(0);
  EXPECT_EQ(LibvirtRequest(0, h0_libvirt, 2, &out), 0) << out;
  ExpectStolenCaMintsNothing(stolen);
  // Its old credential no longer opens H0's API.
  std::string body =
      "{\"api\":\"ULVO.QXC.Cluster.Member\",\"version\":1,\"method\":\"update_connection\"}";
  auto refused = c().Http(0, "http://127.0.0.1:5000/webapi/entry.cgi", &body,
                          {"Content-Type: application/json", "X-Talvenor-Cluster: " + old_key});
  EXPECT_FALSE(refused.success()) << refused.raw;
  EXPECT_NE(Read(0, DB::DashCate::Host, HostIds(0)[0], "object")["management_ip"].asString(), "127.0.0.1");

  WaitOvsWithdrawn(1);
  r = Add(AddParams(1));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ExpectConsistent(0, 3);
  ExpectConsistent(1, 3);
}

TEST_F(MemberTest, H_NoSecretLeftOnEitherHost) { ExpectNoPasswordOnAnyHost(); }

// A host removed while it was stopped learns it at its next start from the
// notice the removal left (a member's answer whose tag its own credential
// makes): it drops its cluster identity, runs as a standalone host and is
// added again.
TEST_F(MemberTest, I_AHostRemovedWhileStoppedComesBackStandaloneAndJoinsAgain) {
  ASSERT_EQ(HostIds(0).size(), 3u);
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(2, [] { return Json::Value(UlvoQXC::HostSetting("host_id")); }, &id));
  const std::string h2 = id.asString();
  ASSERT_TRUE(IsUuid(h2)) << id;
  const std::string tool = talvenor::test::BuildDir() + "/bin/tvhostctl";
  const std::string root = c().host(2).root;
  // H2 stops as a host stops (its member leaves the store), then its
  // web service too: nothing of it answers the removal.
  std::string out;
  ASSERT_EQ(c().ExecIn(2, {tool, "stop"}, &out), 0) << out << c().LogContents(2);
  // Its member left the store, noted for its next start (the answer to
  // the leave may be lost as the member stops).
  ASSERT_TRUE(fs::exists(root + "/var/lib/talvenor/qxc/store_left.json")) << out;
  c().Stop(2);
  Json::Value d;
  d["hostid"] = h2;
  auto r = Disjoin(d);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ExpectConsistent(0, 2);
  ASSERT_FALSE(c().HostClusterKey(2).empty()) << "a stopped host keeps its files";
  ASSERT_TRUE(fs::exists(root + "/etc/talvenor/cluster_pki/ca.key"));

  // Its start learns that it was removed and takes the cluster off it.
  ASSERT_EQ(c().ExecIn(2, {tool, "start"}, &out), 0) << out << c().LogContents(2);
  EXPECT_NE(out.find("was removed from the cluster while it was stopped"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("do not answer"), std::string::npos) << "it waited for the others: " << out;
  EXPECT_EQ(Enabled(2), 0);
  EXPECT_FALSE(EtcdRuns(2));
  EXPECT_TRUE(c().HostClusterKey(2).empty());
  for (const char* gone : {"/etc/talvenor/cluster_pki/ca.key", "/var/lib/talvenor/etcd",
                           "/var/lib/talvenor/etcd.left", "/var/lib/talvenor/qxc/store_left.json"})
    EXPECT_FALSE(fs::exists(root + gone)) << gone;
  // Its switch registration went with the cluster.
  EXPECT_NE(c().ExecIn(2, {"/usr/sbin/ip", "link", "show", "ovs_eth0"}, &out), 0) << out;
  ASSERT_TRUE(c().Start(2)) << c().error();

  // A standalone host again: it is added as any new host is.
  r = Add(AddParams(2));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(2);
  ExpectConsistent(0, 3);
  ExpectConsistent(2, 3);
}

// A host that died (killed, no clean stop: no note of a leave) and was
// removed meanwhile learns it at its next start too, from the members its
// host watch kept, and comes back standalone.
TEST_F(MemberTest, J_AHostKilledAndRemovedComesBackStandalone) {
  ASSERT_EQ(HostIds(0).size(), 3u);
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(
      2, [] { return Json::Value(UlvoQXC::HostSetting("host_id")); }, &id));
  const std::string h2 = id.asString();
  ASSERT_TRUE(IsUuid(h2)) << id;
  const std::string root = c().host(2).root;
  const std::string kept = root + "/var/lib/talvenor/member_hosts.json";
  // Its host watch keeps the two other members.
  ASSERT_TRUE(WaitFor(
      [&] {
        Json::Value v;
        return talvenor::JsonFromFile(kept, &v) && v.isArray() && v.size() == 2;
      },
      60))
      << c().LogContents(2);
  c().Kill(2);
  Json::Value d;
  d["hostid"] = h2;
  auto r = Disjoin(d);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ExpectConsistent(0, 2);
  ASSERT_FALSE(c().HostClusterKey(2).empty()) << "a killed host keeps its files";

  const std::string tool = talvenor::test::BuildDir() + "/bin/tvhostctl";
  std::string out;
  ASSERT_EQ(c().ExecIn(2, {tool, "start"}, &out), 0) << out << c().LogContents(2);
  EXPECT_NE(out.find("was removed from the cluster while it was down"), std::string::npos) << out;
  EXPECT_EQ(Enabled(2), 0);
  EXPECT_FALSE(EtcdRuns(2));
  EXPECT_TRUE(c().HostClusterKey(2).empty());
  for (const char* gone : {"/etc/talvenor/cluster_pki/ca.key", "/var/lib/talvenor/etcd",
                           "/var/lib/talvenor/member_hosts.json"})
    EXPECT_FALSE(fs::exists(root + gone)) << gone;
  ASSERT_TRUE(c().Start(2)) << c().error();

  // A member again, for the next case.
  r = Add(AddParams(2));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(2);
  ExpectConsistent(0, 3);
}

// A member stopped (tvhostctl stop: its store member leaves, its web
// service still answers) while another is removed, and refusing the re-key's
// "switch" there, stays pending in the store's re-key job while the
// remover drops the former CA; its start finishes the job before anything
// of it starts: afterwards what the removed host's kept CA key mints opens
// no libvirt daemon, no member HTTPS and no store peer port of either
// member, while the members' own pairs do.
TEST_F(MemberTest, K_ARemovalWhileAMemberIsStoppedDropsTheRemovedHostsCaEverywhere) {
  ASSERT_EQ(HostIds(0).size(), 3u);
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(2, [] { return Json::Value(UlvoQXC::HostSetting("host_id")); }, &id));
  const std::string h2 = id.asString();
  const std::string h2_pki = c().host(2).root + "/etc/talvenor/cluster_pki/";
  const UlvoQXC::CertPair stolen{ReadText(h2_pki + "ca.pem"), ReadText(h2_pki + "ca.key")};
  ASSERT_FALSE(stolen.key.empty());
  const std::string tool = talvenor::test::BuildDir() + "/bin/tvhostctl";
  std::string out;
  ASSERT_EQ(c().ExecIn(1, {tool, "stop"}, &out), 0) << out << c().LogContents(1);
  ASSERT_FALSE(EtcdRuns(1));
  const std::string faults = c().host(1).root + "/etc/talvenor/faults.json";
  std::ofstream(faults) << R"({"ca_rekey_stage_refused": "switch"})";
  fs::permissions(faults, fs::perms::owner_read | fs::perms::owner_write);
  Json::Value d;
  d["hostid"] = h2;
  auto r = Disjoin(d);
  fs::remove(faults);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0) << c().LogContents(1);
  EXPECT_TRUE(r.data()["ca_rekey_pending"].asBool()) << r.raw;
  EXPECT_TRUE(Read(0, DB::DashCate::ClusterController, DB::kSkipPath, "ca_rekey")["pending"]
                  .isObject());
  ASSERT_EQ(c().ExecIn(1, {tool, "start"}, &out), 0) << out << c().LogContents(1);
  EXPECT_NE(out.find("took the cluster CA re-keyed while this host was away"), std::string::npos)
      << out;
  ExpectConsistent(0, 2);
  ExpectConsistent(1, 2);
  EXPECT_TRUE(Read(0, DB::DashCate::ClusterController, DB::kSkipPath, "ca_rekey").isNull())
      << "the job ends with its last pending member";

  // The pairs the removed host's CA mints: libvirt client, member, store peer.
  const std::string addr = c().host(2).addr;
  UlvoQXC::CertPair libvirt, member;
  ASSERT_TRUE(UlvoQXC::ClusterCaIssueClient(stolen, addr, UlvoQXC::kLibvirtClientUnit, &libvirt));
  ASSERT_TRUE(UlvoQXC::ClusterCaIssueClient(stolen, addr, UlvoQXC::kMemberUnit, &member, true));
  const std::string minted_member =
      KeepFiles("j-minted-member", {{"cert.pem", member.cert}, {"key.pem", member.key}});
  const std::string minted_peer = KeepFiles("j-minted-peer", {{"ca.pem", stolen.cert},
                                                              {"ca.key", stolen.key}});
  const std::string org = UlvoQXC::ClusterCaOrganisation(stolen.cert);
  ASSERT_EQ(std::system(("cd " + minted_peer + " && printf 'subjectAltName=IP:" + addr +
                         "\\nextendedKeyUsage=serverAuth,clientAuth\\n' > ext && "
                         "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-keyout peer.key -subj '/O=" + org + "/CN=" + UlvoQXC::kStorePeerCn +
                         "' -out peer.csr 2>/dev/null && openssl x509 -req -in peer.csr -CA "
                         "ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ext -out "
                         "peer.pem 2>/dev/null")
                            .c_str()),
            0);
  for (int m : {0, 1}) {
    SCOPED_TRACE("member " + std::to_string(m));
    const std::string pki = c().host(m).root + "/etc/talvenor/cluster_pki/";
    EXPECT_EQ(ReadText(pki + "ca.pem").find(stolen.cert), std::string::npos);
    EXPECT_FALSE(fs::exists(pki + "store-ca.pem"));
    const std::string minted_libvirt = KeepFiles(
        "j-minted-libvirt" + std::to_string(m),
        {{"cacert.pem", ReadText(c().host(m).root + "/etc/libvirt/pki/cacert.pem")},
         {"clientcert.pem", libvirt.cert},
         {"clientkey.pem", libvirt.key}});
    EXPECT_NE(LibvirtRequest(2, minted_libvirt, m, &out), 0) << out;
    out.clear();
    EXPECT_NE(MemberRequest(2, minted_member, m, &out), 0) << out;
    EXPECT_EQ(out.find("\"success\""), std::string::npos) << out;
    EXPECT_NE(PeerRequest(2, minted_peer, m, &out), 0) << out;
    EXPECT_EQ(out.find("peerURLs"), std::string::npos) << out;
    // The other member's own pairs are taken.
    const int other = 1 - m;
    const std::string other_pki = c().host(other).root + "/etc/talvenor/cluster_pki/";
    EXPECT_EQ(LibvirtRequest(other, KeepLibvirtCert(other), m, &out), 0) << out;
    const std::string own = KeepFiles("j-member" + std::to_string(other),
                                      {{"cert.pem", ReadText(other_pki + "member.pem")},
                                       {"key.pem", ReadText(other_pki + "member.key")}});
    EXPECT_EQ(MemberRequest(other, own, m, &out), 0) << out;
    EXPECT_NE(out.find("\"success\":true"), std::string::npos) << out;
    EXPECT_EQ(PeerRequest(other, KeepPeerCert(other), m, &out), 0) << out;
  }
}

}  // namespace

