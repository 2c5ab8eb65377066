// What the front answers when the host that does the work fails: live and
// storage moves, P2V open, the storage-move check, the image list, a
// recording of a running guest's screen; then a one-host cluster's move
// check and a renewal of the members' credentials, each on a cluster of its
// own.
//
// The main fixture runs three harness hosts A, B, C (real etcd, apihost,
// HTTP between the hosts), each with a loop-mounted btrfs "/volume1" holding
// its repository. A remote side fails through its failure switch, its own
// files (VERSION, packages), a real guest snapshot, or, for an answer the
// real cluster module never gives at once, a stand-in peer: a Host record
// "D" whose address is a small HTTP server in A's namespace that answers
// every request with one error.
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "guestlib/instance/guest_instance.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/cluster/membership.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

constexpr const char* kAction = "ULVO.Talvenor.Guest.Action";
constexpr const char* kGuestApi = "ULVO.Talvenor.Guest";
constexpr const char* kP2V = "ULVO.Talvenor.Guest.P2V";
constexpr int A = 0, B = 1, C = 2;
const char* const kRepos[3] = {"3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9b0a",
                               "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9b0b",
                               "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9b0c"};
// The stand-in peer "D" and its repository.
const char* const kHostD = "5d1e0000-0000-4000-8000-0000000000dd";
const char* const kRepoD = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9b0d";
constexpr int kPeerPort = 5099;
constexpr const char* kPeerAnswer = R"({"success":false,"error":{"code":932}})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves HTTPS on 127.0.0.1:`port` of the calling namespace as a member
// does (a member certificate of this host's cluster CA for 127.0.0.1),
// answering every request with `answer`; writes one byte to `ready` once it
// listens. Runs until killed.
int ServeOneAnswer(int port, const std::string& answer, int ready) {
  UlvoQXC::CertPair ca, id;
  if (!UlvoQXC::ClusterCaLoad(&ca) ||
      !UlvoQXC::ClusterCaIssueClient(ca, "127.0.0.1", UlvoQXC::kMemberUnit, &id, true))
    return 1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
  BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    return 1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0)
    return 1;
  char c = 'y';
  if (write(ready, &c, 1) != 1) return 1;
  close(ready);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" +
                            answer;
  for (;;) {
    int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(s);
      continue;
    }
    // Reads the head and the body the head announces, then answers.
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t head = in.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        size_t body = 0;
        for (const char* name : {"Content-Length:", "content-length:"}) {
          size_t at = in.find(name);
          if (at != std::string::npos && at < head)
            body = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
        }
        want = head + 4 + body;
      }
    }
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));  // a caller gone gets nothing
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(s);
  }
}

class FailureRoads : public talvenor::test::FrontSuite<FailureRoads> {
 public:
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::FrontOptions(3))) return;
    error_ = talvenor::test::SwitchOnHostsWithRepositories(*c_, kRepos, 192ull << 20, volumes_);
    if (!error_.empty()) return;
    // The stand-in peer D: its Host record points at A's loopback, where
    // the peer listens, and it holds repository R_D.
    Json::Value d;
    d[K::host_id] = kHostD;
    d[K::ip] = "127.0.0.1";
    d[K::https_port] = kPeerPort;
    d[K::hostname] = "host-D";
    if (!Put(DB::DashCate::Host, kHostD, K::object, d) ||
        !Put(DB::DashCate::Repository, kRepoD, K::object,
             talvenor::test::RepoRecord(kRepoD, kHostD, "/volume1", "repo-d")))
      return Fail("records of D");
    int ready[2];
    if (pipe(ready) != 0) return Fail("pipe");
    peer_ = c_->SpawnIn(A, [&] {
      close(ready[0]);
      return ServeOneAnswer(kPeerPort, kPeerAnswer, ready[1]);
    });
    close(ready[1]);
    char c = 0;
    const bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!up) return Fail("the stand-in peer does not listen");

    // A: "admin" is uid 1024; shared folder "s1" with a raw disk image.
    const std::string root = c_->host(A).root;
    std::ofstream(root + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\n"
                                        << "admin:x:1024:100::/home/admin:/bin/sh\n";
    fs::create_directories(root + "/volume1/s1/rec");
    std::ofstream(root + "/etc/talvenor/shares.json") << R"({"s1": {}})";
    std::string out;
    if (c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", "raw",
                       root + "/volume1/s1/disk.raw", "16M"},
                   &out) != 0)
      return Fail("qemu-img: " + out);
  }
  static void TearDownTestSuite() {
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      c_->WaitChild(peer_);
    }
    FrontSuite::TearDownTestSuite();
    for (auto& v : volumes_) v.reset();
  }

  static Json::Value GetRecord(const DB::DashCate& cate, const std::string& key) {
    return talvenor::test::GetRecord(*c_, A, cate, key, K::object);
  }
  static std::string Host(int i) { return c_->host(i).host_id; }
  static Json::Value Fault(int result, const Json::Value& out = Json::Value()) {
    Json::Value f;
    f["after"] = 0;
    f["result"] = result;
    if (!out.isNull()) f["out"] = out;
    return f;
  }
  static CallResult Call(const std::string& api, int version, const std::string& method,
                         const Json::Value& p) {
    return c_->Call(A, api, version, method, p, Auth::kAdmin, 180);
  }
  // Starts `method` of `api` and follows its task on A; the final view.
  static Json::Value RunTask(const std::string& api, const std::string& method,
                             const Json::Value& p) {
    CallResult r = Call(api, 1, method, p);
    if (!r.success()) return r.body;
    return talvenor::test::FollowTask(
        [&](const Json::Value& q) { return Call("ULVO.API.Task", 1, "status", q); },
        r.data()["task_id"].asString(), 20000)["last"];
  }
  static int Logged(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, A, priority, text);
  }
  static std::string IdOfGuest(const std::string& name) {
    return talvenor::test::RecordIdByName(*c_, A, DB::DashCate::Guest, name);
  }
  static Json::Value Id(const std::string& guest) {
    Json::Value p;
    p["guest_id"] = guest;
    return p;
  }

  // A guest written as records on `host` in `repo` (running: 1, with the
  // host's instance marker), with one disk record of type 2.
  static std::string PaperGuest(const std::string& id, const std::string& name, int host_index,
                                const std::string& host, const std::string& repo, int state) {
    const std::string disk = "d" + id.substr(1);
    Json::Value vd;
    vd[K::type] = 2;
    vd[K::vdisk_mode] = 1;
    vd[K::size] = Json::UInt64(1ull << 30);
    vd[K::repository_id] = repo;
    vd[K::guest_id] = id;
    EXPECT_TRUE(Put(DB::DashCate::vDisk, disk, K::object, vd));
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = name;
    g[K::host_id] = host;
    g[K::repository_id] = repo;
    g[K::state] = state;
    g[K::is_general_vm] = true;
    g[K::vcpu_num] = 1;
    g[K::vram_size] = 512;
    g[K::vnics] = Json::arrayValue;
    g[K::vdisks].append(disk);
    g[K::iso_images].append("unmounted");
    g[K::usbs].append("unmounted");
    EXPECT_TRUE(Put(DB::DashCate::Guest, id, K::object, g));
    EXPECT_TRUE(Put(DB::DashCate::Guest, id, K::state, Json::Value(state == 1 ? "running" : "off")));
    if (state == 1 && host_index >= 0) {
      const std::string dir = c_->host(host_index).root + "/var/lib/talvenor/qxc/instances";
      fs::create_directories(dir);
      std::ofstream(dir + "/" + id) << "running\n";
    }
    return id;
  }

  // A guest made by the front's create in `repo`: one vNIC on no switch,
  // one 1 GB disk; its id ("" on failure).
  static std::string CreateGuest(const std::string& name, const std::string& repo) {
    Json::Value made =
        RunTask(kGuestApi, "create", talvenor::test::FrontGuestParams(name, repo, 1, 1));
    EXPECT_TRUE(made["success"].asBool()) << made;
    return IdOfGuest(name);
  }

  inline static std::unique_ptr<talvenor::testing::BtrfsImage> volumes_[3];
  inline static pid_t peer_ = -1;
};

TEST_F(FailureRoads, LiveMoveMapsTheMigratingHostsFailures) {
  Json::Value limited;
  limited["limited"] = 1;
  Json::Value busy;  // B runs the guest but has reached its live migrations
  busy["vgInstDetailStatus"] = Fault(1);
  busy["vgInstMigrationLimitCheck"] = Fault(0, limited);
  struct Case {
    const char* id;
    const char* name;
    int host;  // index of the guest's host; -1: the stand-in peer D
    Json::Value faults;
    int code;
    const char* line;
  } cases[] = {
      {"a1000000-0000-4000-8000-000000000001", "lm-busy", B, busy, 16000,
       "Failed to perform live migration of the virtual machine [lm-busy] because other virtual "
       "machine is under live migration."},
      // D refuses the start itself with 932.
      {"a1000000-0000-4000-8000-000000000002", "lm-iso", -1, Json::Value(), 930,
       "Failed to edit the virtual machine [lm-iso] due to failure when updating iso images."},
  };
  for (const auto& c : cases) {
    const std::string host = c.host < 0 ? std::string(kHostD) : Host(c.host);
    PaperGuest(c.id, c.name, c.host, host, kRepos[A], 1);
    if (!c.faults.isNull()) talvenor::test::WriteFaults(*c_, c.host, c.faults);
    Json::Value p;
    p["type"] = "host";
    p["guest_id"] = c.id;
    p["host_id"] = Host(C);
    Json::Value last = RunTask(kAction, "move", p);
    talvenor::test::ClearAllFaults(*c_);
    EXPECT_EQ(last["error"]["code"].asInt(), c.code)
        << c.name << " " << last << c_->LogContents(c.host < 0 ? A : c.host);
    EXPECT_EQ(Logged(1, c.line), 1) << c.name;
    EXPECT_EQ(Logged(1, std::string("Failed to migrate the virtual machine [") + c.name +
                            "] to the host [host-C]."),
              0)
        << c.name;
    const Json::Value rec = GetRecord(DB::DashCate::Guest, c.id);
    EXPECT_EQ(rec[K::host_id].asString(), host) << c.name;
    EXPECT_EQ(rec[K::state].asInt(), 1) << c.name;
  }
}

TEST_F(FailureRoads, StorageMoveOfAGuestWithSnapshots) {
  const std::string g = CreateGuest("fr-snap", kRepos[A]);
  ASSERT_FALSE(g.empty());
  Json::Value s = Id(g);
  s["taken_by"] = "tester";
  CallResult r = Call("ULVO.Talvenor.GuestProtect.Snap", 1, "create", s);
  ASSERT_TRUE(r.success()) << r.raw;

  Json::Value check = Id(g);
  check["repo_id"] = kRepos[B];
  r = Call(kGuestApi, 1, "check_stor_migrate", check);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["reason"].asInt(), 2004) << r.raw;

  Json::Value p;
  p["type"] = "repo";
  p["guest_id"] = g;
  p["repo_id"] = kRepos[B];
  Json::Value last = RunTask(kAction, "move", p);
  EXPECT_EQ(last["error"]["code"].asInt(), 2004) << last;
  EXPECT_EQ(Logged(1,
                   "Failed to migrate storage of the virtual machine [fr-snap] because the number "
                   "of snapshots isn't zero."),
            1);
  EXPECT_EQ(Logged(1,
                   "Failed to migrate storage of the virtual machine [fr-snap] to repository "
                   "[repo-b]."),
            0);
  const Json::Value rec = GetRecord(DB::DashCate::Guest, g);
  EXPECT_EQ(rec[K::repository_id].asString(), kRepos[A]);
  EXPECT_EQ(rec[K::state].asInt(), 0);
}

TEST_F(FailureRoads, CheckStorMigrateReasonsFromTheHosts) {
  // Guests on B (repository R_B) and on D; the target is R_C.
  const std::string on_b = PaperGuest("a1000000-0000-4000-8000-000000000011", "sm-b", B, Host(B),
                                      kRepos[B], 0);
  const std::string on_d =
      PaperGuest("a1000000-0000-4000-8000-000000000012", "sm-d", -1, kHostD, kRepoD, 0);
  const std::string new_build = "buildnumber=\"99999\"\n";
  struct Case {
    const char* what;
    std::string guest;
    std::string b_version;  // B's etc.defaults/VERSION ("" none)
    bool b_package;         // B's package "Sorvanel" enabled
    std::string c_version;
    int code;    // error code, 0 for success
    int reason;  // 0: null data
  } cases[] = {
      {"source on an old system", on_b, "", false, "", 0, 2002},
      {"source without the package", on_b, new_build, false, "", 0, 2006},
      {"target on an old system", on_b, new_build, true, "", 0, 2002},
      {"target without the package", on_b, new_build, true, new_build, 0, 2006},
      {"source answers an error", on_d, "", false, "", 1703, 0},
  };
  auto set_files = [](int host, const std::string& version, bool package) {
    const std::string root = c_->host(host).root;
    fs::create_directories(root + "/etc.defaults");
    fs::remove(root + "/etc.defaults/VERSION");
    if (!version.empty()) std::ofstream(root + "/etc.defaults/VERSION") << version;
    fs::remove_all(root + "/var/packages/Sorvanel");
    if (package) {
      fs::create_directories(root + "/var/packages/Sorvanel");
      std::ofstream(root + "/var/packages/Sorvanel/enabled");
    }
  };
  for (const auto& c : cases) {
    set_files(B, c.b_version, c.b_package);
    set_files(C, c.c_version, false);
    Json::Value p = Id(c.guest);
    p["repo_id"] = kRepos[C];
    CallResult r = Call(kGuestApi, 1, "check_stor_migrate", p);
    if (c.code != 0) {
      EXPECT_EQ(r.error_code(), c.code) << c.what << " " << r.raw;
      continue;
    }
    ASSERT_TRUE(r.success()) << c.what << " " << r.raw;
    EXPECT_EQ(r.data()["reason"].asInt(), c.reason) << c.what << " " << r.raw;
  }
  set_files(B, "", false);
  set_files(C, "", false);
}

TEST_F(FailureRoads, P2VOpenMapsTheImportingHostsFailures) {
  auto params = [](const std::string& name) {
    Json::Value p;
    p["name"] = name;
    p["vcpu_num"] = 1;
    p["vram_size"] = 256;
    p["repo_id"] = kRepos[A];
    Json::Value d;
    d["vdisk_mode"] = 1;
    d["vdisk_size"] = 1;
    d["unmap"] = false;
    p["vdisks"].append(d);
    Json::Value f;
    f["file_name"] = "/volume1/s1/disk.raw";
    p["vdisk_struct"].append(f);
    return p;
  };
  Json::Value limit, luns;
  limit["vgInstImportLimitCheck"] = Fault(0, Json::Value(false));
  luns["vDiskCreateFromFile"] = Fault(-2);
  luns["vDiskCreate"] = Fault(-2);
  struct Case {
    const char* name;
    Json::Value faults;
    bool upgrading;
    int code;
    std::string line;  // "" none for this guest
  } cases[] = {
      {"p-limit", limit, false, 16001, ""},
      {"p-luns", luns, false, 411,
       "Failed to import the virtual machine [p-luns] because the number of iSCSI LUN has reached "
       "the system limit."},
      {"p-upgrade", Json::Value(), true, 407,
       "Incompatible operation [create virtual machine]. Please upgrade to a compatible NXO version "
       "and try again."},
  };
  for (const auto& c : cases) {
    if (!c.faults.isNull()) talvenor::test::WriteFaults(*c_, A, c.faults);
    if (c.upgrading) {
      ASSERT_TRUE(talvenor::test::SetUpgrading(*c_, A, true));
    }
    Json::Value last = RunTask(kP2V, "open_in_vm", params(c.name));
    if (c.upgrading) {
      ASSERT_TRUE(talvenor::test::SetUpgrading(*c_, A, false));
    }
    talvenor::test::ClearAllFaults(*c_);
    EXPECT_EQ(last["error"]["code"].asInt(), c.code) << c.name << " " << last;
    if (!c.line.empty()) {
      EXPECT_EQ(Logged(1, c.line), 1) << c.name;
    }
    EXPECT_EQ(Logged(1, std::string("Failed to import the virtual machine [") + c.name + "]."), 0)
        << c.name;
    EXPECT_EQ(IdOfGuest(c.name), "") << c.name;
  }
}

TEST_F(FailureRoads, ImageListFailsWhenTheRecordsCannotBeListed) {
  Json::Value f;
  f["GuestImageList"] = Fault(-1);
  talvenor::test::WriteFaults(*c_, A, f);
  CallResult r = Call("ULVO.Talvenor.Guest.Image", 2, "list", Json::Value(Json::objectValue));
  EXPECT_EQ(r.error_code(), 1413) << r.raw;
  talvenor::test::ClearAllFaults(*c_);
  r = Call("ULVO.Talvenor.Guest.Image", 2, "list", Json::Value(Json::objectValue));
  EXPECT_TRUE(r.success()) << r.raw;
}

TEST_F(FailureRoads, RecordScreenOfARunningGuest) {
  const std::string g = CreateGuest("fr-screen", kRepos[A]);
  ASSERT_FALSE(g.empty());
  ASSERT_EQ(c_->RunIn(A, [&] { return -UlvoQXC::vgConfHostSet(g, Host(A)); }), 0);
  Json::Value p = Id(g);
  p["action"] = "poweron";
  CallResult r = Call(kAction, 1, "pwr_ctl", p);
  ASSERT_TRUE(r.success()) << r.raw;

  Json::Value rec = Id(g);
  rec["record_time_sec"] = 2;
  rec["frame_interval_sec"] = 1;
  rec["record_path"] = "/volume1/s1/rec";
  r = Call(kP2V, 1, "record_screen", rec);
  p["action"] = "poweroff";
  CallResult off = Call(kAction, 1, "pwr_ctl", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(off.success()) << off.raw;
  const Json::Value& names = r.data()["image_names"];
  ASSERT_EQ(names.size(), 2u) << r.raw;
  for (const auto& n : names) {
    const std::string file = c_->host(A).root + "/volume1/s1/rec/" + n.asString();
    EXPECT_EQ(ReadFile(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << file;
    EXPECT_GT(fs::file_size(file), 8u) << file;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 1024u) << file;  // the caller's, from its user record
    EXPECT_EQ(st.st_gid, 100u) << file;
  }
  // The guest is off now: the recorder refuses, the front answers 413 and
  // no frame is added.
  const size_t before = static_cast<size_t>(
      std::distance(fs::directory_iterator(c_->host(A).root + "/volume1/s1/rec"), {}));
  r = Call(kP2V, 1, "record_screen", rec);
  EXPECT_EQ(r.error_code(), 413) << r.raw;
  EXPECT_EQ(static_cast<size_t>(
                std::distance(fs::directory_iterator(c_->host(A).root + "/volume1/s1/rec"), {})),
            before);
}

// ---- clusters of their own ----

TEST(FailureRoadsAlone, OneHostClusterCannotMoveLive) {
  Cluster* c = nullptr;
  std::string why;
  ASSERT_TRUE(talvenor::test::StartHosts(c, talvenor::test::FrontOptions(1), &why)) << why;
  std::unique_ptr<Cluster> owner(c);
  ASSERT_TRUE(talvenor::test::SwitchHostOn(*c, 0));
  // A guest without any record: its state is not even read.
  for (const char* id : {"a1000000-0000-4000-8000-000000000021"}) {
    Json::Value p;
    p["guest_id"] = id;
    CallResult r = c->Call(0, kAction, 1, "check_move", p, Auth::kAdmin, 60);
    ASSERT_TRUE(r.success()) << r.raw;
    EXPECT_FALSE(r.data()["available"].asBool()) << r.raw;
    EXPECT_EQ(r.data()["reason"].asString(), "live_move_only_one_host") << r.raw;
  }
}

TEST(FailureRoadsAlone, RenewalReplacesEveryMembersCredential) {
  ClusterOptions o;
  o.hosts = 3;
  o.modules = {"libwebcluster.so"};
  Cluster* c = nullptr;
  std::string why;
  ASSERT_TRUE(talvenor::test::StartHosts(c, o, &why)) << why;
  std::unique_ptr<Cluster> owner(c);
  // Each member's peer certificate, as a join records it.
  for (int i = 0; i < c->size(); ++i) {
    ASSERT_EQ(c->RunIn(i,
                       [&] {
                         if (UlvoQXC::ClusterCaIssuePeerCert(c->host(i).addr) != 0) return 1;
                         return DB::Dashboard(DB::DashCate::Host, c->host(i).host_id)
                                            .Set(UlvoQXC::ClusterCaPeerCert(), "peer_cert") == 0
                                    ? 0
                                    : 2;
                       }),
              0)
        << i;
  }
  const std::string old_key = c->cluster_key();
  auto call_with = [&](int i, const std::string& key, const Json::Value& params) {
    // Over member TLS, the only road a member takes the credential on.
    return c->CallWithKey(i, "ULVO.QXC.Cluster.Member", 1, "renew_session", params, key);
  };
  // Host 0 renews: every other member gets the new credential sealed for
  // its own peer key.
  ASSERT_EQ(c->RunIn(0, [] { return UlvoQXC::QXCDBClusterSessionRenewNoLock() == 0 ? 0 : 1; }), 0)
      << c->LogContents(0);
  const std::string new_key = c->HostClusterKey(0);
  ASSERT_FALSE(new_key.empty());
  ASSERT_NE(new_key, old_key);
  for (int i = 0; i < c->size(); ++i) {
    EXPECT_EQ(c->HostClusterKey(i), new_key) << i;
    // The old credential is refused, the new one opens the member's API
    // (an empty renewal is answered 504 by the handler itself).
    CallResult refused = call_with(i, old_key, Json::Value(Json::objectValue));
    EXPECT_TRUE(refused.transport_ok) << i;
    EXPECT_FALSE(refused.success()) << i << " " << refused.raw;
    EXPECT_NE(refused.error_code(), 504) << i << " " << refused.raw;
    CallResult opened = call_with(i, new_key, Json::Value(Json::objectValue));
    EXPECT_EQ(opened.error_code(), 504) << i << " " << opened.raw;
  }
  // A renewal sealed for host 1 does not open on host 2: 504, and host 2
  // keeps its credential.
  Json::Value sealed;
  ASSERT_TRUE(c->RunInJson(
      0,
      [&] {
        std::string cert;
        Json::Value s;
        DB::Dashboard(DB::DashCate::Host, c->host(1).host_id).Get(cert, "peer_cert");
        UlvoQXC::ClusterSeal(cert, "0123456789abcdef0123456789abcdef", &s);
        return s;
      },
      &sealed));
  Json::Value p;
  p["sealed"] = sealed;
  EXPECT_EQ(call_with(2, new_key, p).error_code(), 504);
  EXPECT_EQ(c->HostClusterKey(2), new_key);
  // Sealed for host 2 itself: it takes that credential.
  ASSERT_TRUE(c->RunInJson(
      0,
      [&] {
        std::string cert;
        Json::Value s;
        DB::Dashboard(DB::DashCate::Host, c->host(2).host_id).Get(cert, "peer_cert");
        UlvoQXC::ClusterSeal(cert, "0123456789abcdef0123456789abcdef", &s);
        return s;
      },
      &sealed));
  p["sealed"] = sealed;
  CallResult taken = call_with(2, new_key, p);
  EXPECT_TRUE(taken.success()) << taken.raw;
  EXPECT_EQ(c->HostClusterKey(2), "0123456789abcdef0123456789abcdef");
}

}  // namespace
