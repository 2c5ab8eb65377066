// Guests confined to their own files, on a harness host that founded a
// one-host cluster through the API; its repository lies on a loop-mounted
// btrfs "/volume1". Guests are real (emulated) QEMU processes of the host's
// own libvirtd: each runs as ids of its own (no account of the host, no
// other guest's), reaches nothing of another guest on its host and keeps
// no grant once it ends, reaches no root-only host file, offer their VNC console only with its
// password, and raw disks are read as raw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/des.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "guestlib/instance/console.h"
#include "guestlib/records/guest.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/export/local_disk.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"
#include "testing/as_ids.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";

// The QEMU user's ids (the default of the host settings).
bool QemuUser(uid_t* uid, gid_t* gid) {
  struct passwd* pw = getpwnam("libvirt-qemu");
  if (!pw) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

unsigned char Reversed(unsigned char b) {
  b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The VNC response to a challenge: DES of it under the password, each key
// byte's bits in reverse order (RFB 3.8, VNC authentication).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void VncResponse(const std::string& password, const unsigned char challenge[16],
                 unsigned char response[16]) {
  DES_cblock key = {};
  for (size_t i = 0; i < 8 && i < password.size(); ++i)
    key[i] = Reversed(static_cast<unsigned char>(password[i]));
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  for (int i = 0; i < 2; ++i) {
    DES_cblock in, out;
    memcpy(in, challenge + 8 * i, 8);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    memcpy(response + 8 * i, out, 8);
  }
}
#pragma GCC diagnostic pop

// An RFB 3.8 handshake with 127.0.0.1:`port` (run inside the host):
// {"types": the security types offered} and, when `password` is given and
// VNC authentication offered, {"result": the server's security result
// (0 = accepted)}. {"error"} when the exchange broke off.
Json::Value VncHandshake(int port, const std::string* password) {
  Json::Value out(Json::objectValue);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval tv = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char version[12];
  unsigned char count = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      !ReadFull(fd, version, sizeof(version)) || write(fd, "RFB 003.008\n", 12) != 12 ||
      !ReadFull(fd, &count, 1)) {
    close(fd);
    out["error"] = "no handshake";
    return out;
  }
  unsigned char types[256];
  out["types"] = Json::Value(Json::arrayValue);
  if (!ReadFull(fd, types, count)) count = 0;
  bool vnc_auth = false;
  for (unsigned i = 0; i < count; ++i) {
    out["types"].append(types[i]);
    vnc_auth = vnc_auth || types[i] == 2;
  }
  if (password && vnc_auth) {
    unsigned char two = 2, challenge[16], response[16], result[4];
    if (write(fd, &two, 1) != 1 || !ReadFull(fd, challenge, 16)) {
      out["error"] = "no challenge";
    } else {
      VncResponse(*password, challenge, response);
      if (write(fd, response, 16) != 16 || !ReadFull(fd, result, 4))
        out["error"] = "no result";
      else
        out["result"] = (result[0] << 24) | (result[1] << 16) | (result[2] << 8) | result[3];
    }
  }
  close(fd);
  return out;
}

// Paths the process `pid` has open.
std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(e.path(), lec);
    if (!lec) out.push_back(target.string());
  }
  return out;
}

// True when the folder's access ACL has an entry for user `uid` that
// allows search and nothing more (acl(5): entries {tag, perm, id} after a
// 4-byte header; tag 2 a named user).
bool SearchEntry(const std::string& dir, uid_t uid) {
  unsigned char buf[1024];
  ssize_t n = getxattr(dir.c_str(), "system.posix_acl_access", buf, sizeof(buf));
  for (ssize_t i = 4; i + 8 <= n; i += 8) {
    unsigned tag = buf[i] | (buf[i + 1] << 8), perm = buf[i + 2] | (buf[i + 3] << 8);
    uint32_t id = buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) |
                  (static_cast<uint32_t>(buf[i + 7]) << 24);
    if (tag == 2 && id == uid) return perm == 1;
  }
  return false;
}

// The "Uid:" or "Gid:" line of /proc/<pid>/status.
std::string StatusLine(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line;
  return "";
}

// True when the file or folder's access ACL has any entry for user `uid`.
bool AnyEntry(const std::string& path, uid_t uid) {
  unsigned char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", buf, sizeof(buf));
  for (ssize_t i = 4; i + 8 <= n; i += 8) {
    unsigned tag = buf[i] | (buf[i + 1] << 8);
    uint32_t id = buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) |
                  (static_cast<uint32_t>(buf[i + 7]) << 24);
    if (tag == 2 && id == uid) return true;
  }
  return false;
}

// The files and folders under `top` (links not followed), `top` and the
// folders above it included, that hold an ACL entry or are owned by `uid`.
std::vector<std::string> Granted(const std::string& top, uid_t uid) {
  std::vector<std::string> out;
  auto look = [&](const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        (st.st_uid == uid || AnyEntry(p, uid)))
      out.push_back(p);
  };
  for (fs::path p = top; !p.empty(); p = p.parent_path()) {
    look(p.string());
    if (p == p.root_path()) break;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec))
    look(it->path().string());
  return out;
}

using UlvoQXC::testing::AsIds;

// errno of connecting to the unix socket `path` (0 when it connected).
int ConnectErrno(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(a.sun_path)) return EINVAL;
  memcpy(a.sun_path, path.c_str(), path.size());
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

class GuestConfine : public FoundedHostSuite<GuestConfine> {
 protected:
  void SetUp() override {
    FoundedHostSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(QemuUser(&qemu_uid_, &qemu_gid_)) << "no libvirt-qemu account";
  }

  static CallResult G(const std::string& method, const Json::Value& p) {
    return c_->Call(0, kGuest, 1, method, p, Auth::kAdmin, 120);
  }

  // A general guest with one disk of `mib` MiB, placed on this host: its
  // id and its disk's id.
  static std::string NewGuest(int mib, std::string* disk) {
    Json::Value disks(Json::arrayValue);
    disks.append(VDiskSpec(mib));
    CallResult r = G("create_start", GeneralGuestParams("c1", repo_, Json::Value(Json::arrayValue),
                                                        disks));
    EXPECT_TRUE(r.success()) << r.raw;
    Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
    EXPECT_TRUE(st["success"].asBool()) << st;
    const std::string id = st["data"]["guest_id"].asString();
    *disk = st["data"]["vdisks"][0].asString();
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = host_id_;
    EXPECT_TRUE(G("hostset", hs).success());
    return id;
  }

  static std::string Disk(const std::string& disk) { return DiskFile(*c_, 0, repo_, disk); }
  static std::string Virsh(const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, 0, args);
  }
  static std::string Daemon() { return LibvirtdLog(*c_, 0) + c_->LogContents(0); }

  // The ids guest `id` runs its QEMU as, as the host gives them.
  static bool GuestIds(const std::string& id, uid_t* uid, gid_t* gid) {
    Json::Value v;
    if (!c_->RunInJson(
            0,
            [&] {
              uid_t u;
              gid_t g;
              Json::Value r;
              if (UlvoQXC::GuestQemuIds(id, &u, &g)) {
                r.append(Json::UInt(u));
                r.append(Json::UInt(g));
              }
              return r;
            },
            &v) ||
        v.size() != 2)
      return false;
    *uid = v[0].asUInt();
    *gid = v[1].asUInt();
    return true;
  }

  uid_t qemu_uid_ = 0;
  gid_t qemu_gid_ = 0;
};

TEST_F(GuestConfine, AGuestRunsAsTheQemuUserBehindAConsolePassword) {
  std::string disk;
  const std::string id = NewGuest(16, &disk);
  // A folder on the way that only root may enter: the guest reaches its
  // disk through its repository's export, so the QEMU user needs no way in.
  const std::string repo_dir = RepoDir(*c_, 0, repo_);
  ASSERT_EQ(chmod(repo_dir.c_str(), 0700), 0);
  CallResult r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << Daemon();
  const int pid = GuestPid(*c_, 0, id);
  ASSERT_GT(pid, 0);
  struct stat dir_st;
  ASSERT_EQ(stat(repo_dir.c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 07, 0u) << "others still may not enter";
  uid_t guest_uid = 0;
  gid_t guest_gid = 0;
  ASSERT_TRUE(GuestIds(id, &guest_uid, &guest_gid));
  EXPECT_FALSE(SearchEntry(repo_dir, guest_uid)) << "an ACL entry u:<guest>:--x";

  // The QEMU process: the guest's own ids, real, effective, saved and fs.
  const std::string u = std::to_string(guest_uid);
  EXPECT_EQ(StatusLine(pid, "Uid:"), "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  const std::string g = std::to_string(guest_gid);
  EXPECT_EQ(StatusLine(pid, "Gid:"), "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
  // Its disk file stays root's alone while it runs; QEMU, on the
  // repository's own host, reads it through a loop device that is its own
  // uid's alone, and never names the file.
  struct stat st;
  ASSERT_EQ(stat(Disk(disk).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find(Disk(disk)), std::string::npos) << cmdline;
    const std::vector<std::string> loops = UlvoQXC::LocalDiskDevices(Disk(disk));
    ASSERT_EQ(loops.size(), 1u);
    struct stat dev_st;
    ASSERT_EQ(stat(loops[0].c_str(), &dev_st), 0);
    EXPECT_EQ(dev_st.st_uid, guest_uid);
    EXPECT_EQ(dev_st.st_mode & 0777, 0600u);
  }

  // The console: password authentication only, and only the guest's own
  // password opens it; the daemon shows the password to nobody.
  Json::Value p = GuestIdParam(id);
  r = c_->Call(0, "ULVO.QXC.Guest.VNC", 1, "get_vnc_info", p, Auth::kAdmin, 60);
  ASSERT_TRUE(r.success()) << r.raw;
  const int port = r.data()["port"].asInt();
  EXPECT_EQ(r.data()["listen"].asString(), "127.0.0.1");
  EXPECT_EQ(talvenor::JsonToString(r.data()).find("passw"), std::string::npos) << r.raw;
  Json::Value pw;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        std::string s;
        return UlvoQXC::vgInstVNCPasswordGet(id, s) == 0 ? Json::Value(s) : Json::Value();
      },
      &pw));
  const std::string password = pw.asString();
  ASSERT_EQ(password.size(), 8u);
  EXPECT_EQ(Virsh({"dumpxml", id}).find(password), std::string::npos);
  EXPECT_EQ(Virsh({"dumpxml", id}).find("passwd"), std::string::npos);
  EXPECT_EQ(c_->LogContents(0).find(password), std::string::npos);
  struct Case {
    std::string password;
    int result;
  } cases[] = {{password, 0}, {"wrong-pw", 1}, {"", 1}};
  for (const Case& k : cases) {
    Json::Value hs;
    ASSERT_TRUE(c_->RunInJson(0, [&] { return VncHandshake(port, &k.password); }, &hs));
    ASSERT_FALSE(hs.isMember("error")) << hs;
    Json::Value only_auth(Json::arrayValue);
    only_auth.append(2);
    EXPECT_EQ(hs["types"], only_auth) << "no 'none' security type: " << hs;
    EXPECT_EQ(hs["result"], k.result) << k.password << " " << hs;
  }

  r = G("poweroff", GuestIdParam(id));
  EXPECT_TRUE(r.success()) << r.raw;
  for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) usleep(100000);
  // Still root's once the guest is off.
  ASSERT_EQ(stat(Disk(disk).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(GuestConfine, AGuestDefinitionReachesNoRootOnlyHostFile) {
  const std::string root = c_->host(0).root;
  const std::string secret = root + "/etc/talvenor/secret.qcow2";
  std::string out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", secret, "4M"}, &out),
            0)
      << out;
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

  struct Case {
    const char* name;
    // Turns the guest's disk file into one that names the secret.
    std::function<void(const std::string& file)> aim;
  } cases[] = {
      {"the disk file a link to it",
       [&](const std::string& file) {
         fs::remove(file);
         fs::create_symlink(secret, file);
       }},
      {"the disk image's backing file",
       [&](const std::string& file) {
         std::string o;
         EXPECT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-F",
                                   "qcow2", "-b", secret, file, "4M"},
                              &o),
                   0)
             << o;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string disk;
    const std::string id = NewGuest(4, &disk);
    k.aim(Disk(disk));
    CallResult r = G("poweron", GuestIdParam(id));
    const int pid = r.success() ? GuestPid(*c_, 0, id) : -1;
    for (const auto& f : OpenFiles(pid > 0 ? pid : -1)) EXPECT_NE(f, secret) << "QEMU opened it";
    // The secret stays root's, closed to the QEMU user.
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(qemu_gid_) != 0 || setuid(qemu_uid_) != 0) _exit(2);
      _exit(open(secret.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the QEMU user reads it";
    // Nor the guest's own ids.
    uid_t gu = 0;
    gid_t gg = 0;
    ASSERT_TRUE(GuestIds(id, &gu, &gg));
    EXPECT_EQ(AsIds(gu, gg, [&] { return open(secret.c_str(), O_RDONLY) < 0 ? errno : 0; }),
              EACCES);
    if (r.success()) {
      EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
    }
  }
}

TEST_F(GuestConfine, ARawDiskIsDeclaredRawAndStaysRaw) {
  std::string disk;
  const std::string id = NewGuest(8, &disk);
  // The disk as a raw image, recorded raw (what a physical disk's import
  // leaves).
  const std::string file = Disk(disk);
  std::string out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "create", "-q", "-f", "raw", file, "8M"}, &out), 0)
      << out;
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::vDisk, disk,
                              [](Json::Value& o) { o["file_format"] = "raw"; }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CallResult r = G("poweron", GuestIdParam(id));
    ASSERT_TRUE(r.success()) << r.raw << Daemon();
    EXPECT_NE(Virsh({"dumpxml", id}).find("type='raw'"), std::string::npos);
    EXPECT_EQ(GetRecord(*c_, 0, DB::DashCate::vDisk, disk)["file_format"].asString(), "raw");
    ASSERT_TRUE(G("poweroff", GuestIdParam(id)).success());
    // What the guest wrote at the start of its disk: qcow2's magic. The
    // disk is still read as raw next time.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.write("QFI\xfb", 4);
  }
}

// The drive (target) -> source lines of `virsh domblklist`.
std::map<std::string, std::string> BlockList(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string target, source;
    if ((words >> target >> source) && (target.rfind("hd", 0) == 0 || target.rfind("vd", 0) == 0))
      out[target] = source;
  }
  return out;
}

// An ISO image of its own at `iso` whose El Torito boot image (loaded by
// the firmware at 0x7c00) halts the CPU and carries `mark` after its code.
void MakeIso(Cluster* c, const std::string& iso, const std::string& mark) {
  const std::string dir = iso + ".d";
  fs::create_directories(dir);
  std::string boot("\xfa\xf4\xeb\xfd", 4);  // cli; hlt; jmp back to hlt
  boot += mark;
  boot.resize(2048, '\0');
  std::ofstream(dir + "/boot.img", std::ios::binary) << boot;
  std::ofstream(dir + "/marker.txt") << mark << "\n";
  std::string out;
  ASSERT_EQ(c->ExecIn(0, {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b",
                          "boot.img", "-no-emul-boot", "-boot-load-size", "4", dir},
                      &out),
            0)
      << out;
}

TEST_F(GuestConfine, AGuestBootsFromItsIsoAndItsMediaChangeWhileItRuns) {
  const std::string root = c_->host(0).root;
  const std::string first = root + "/volume1/isos/first.iso";
  MakeIso(c_, first, "TALVENOR-FIRST-ISO");
  MakeIso(c_, root + "/volume1/isos/second.iso", "TALVENOR-SECOND-ISO");
  fs::create_symlink(first, root + "/volume1/isos/link.iso");
  // The user's folder is closed to others: the QEMU user is never let in.
  chmod((root + "/volume1/isos").c_str(), 0700);
  std::string disk;
  const std::string id = NewGuest(4, &disk);
  const std::string second = root + "/volume1/isos/second.iso";
  // The guest's own copies of its media: beside its disks' volume, root's.
  const std::string media = root + "/volume1/@talvenor/media/" + id + "/";
  auto same = [&](const std::string& copy, const std::string& user_file) {
    std::ifstream a(copy, std::ios::binary), b(user_file, std::ios::binary);
    std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    return copy.rfind(media, 0) == 0 && !x.empty() && x == y;
  };
  auto copies = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(media, ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  auto isos = [&](std::initializer_list<const char*> list) {
    Json::Value p = GuestIdParam(id);
    p["iso_images"] = Json::Value(Json::arrayValue);
    for (const char* e : list) p["iso_images"].append(e);
    return p;
  };
  Json::Value p = isos({"/volume1/isos/first.iso", "/volume1/isos/second.iso"});
  p["boot_from"] = "iso";
  CallResult r = G("set", p);
  ASSERT_TRUE(r.success()) << r.raw;
  r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << Daemon();

  auto drives = BlockList(Virsh({"domblklist", id}));
  EXPECT_TRUE(same(drives["hda"], first)) << drives["hda"];
  EXPECT_TRUE(same(drives["hdb"], second)) << drives["hdb"];
  EXPECT_EQ(copies(), 2u);
  EXPECT_FALSE(SearchEntry(root + "/volume1/isos", qemu_uid_)) << "the user's folder was opened";
  uid_t guest_uid = 0;
  gid_t guest_gid = 0;
  ASSERT_TRUE(GuestIds(id, &guest_uid, &guest_gid));
  EXPECT_FALSE(SearchEntry(root + "/volume1/isos", guest_uid)) << "the user's folder was opened";
  // The firmware booted the first CD: its boot image is in the guest's
  // memory.
  std::string mark;
  for (int i = 0; i < 120 && mark != "TALVENOR-FIRST-ISO"; ++i) {
    std::istringstream in(Virsh({"qemu-monitor-command", id, "--hmp", "xp /18bx 0x7c04"}));
    std::string word;
    mark.clear();
    while (in >> word)
      if (word.rfind("0x", 0) == 0 && word.size() == 4)
        mark += static_cast<char>(std::stoi(word.substr(2), nullptr, 16));
    if (mark != "TALVENOR-FIRST-ISO") usleep(250000);
  }
  EXPECT_EQ(mark, "TALVENOR-FIRST-ISO") << Virsh({"dumpxml", id});
  // The user's file keeps its owner.
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Edit of the running guest: the drives hold copies of the new media,
  // the copies no drive holds are gone.
  r = G("set", isos({"/volume1/isos/second.iso", "/volume1/isos/first.iso"}));
  ASSERT_TRUE(r.success()) << r.raw << Daemon();
  drives = BlockList(Virsh({"domblklist", id}));
  EXPECT_TRUE(same(drives["hda"], second)) << drives["hda"];
  EXPECT_TRUE(same(drives["hdb"], first)) << drives["hdb"];
  EXPECT_EQ(copies(), 2u);
  const std::string held = drives["hdb"];

  // "unmounted" ejects; a link is refused (932, the entries before it
  // taken) and its drive keeps its medium.
  struct Case {
    std::initializer_list<const char*> list;
    int code;
    std::string hda, hdb;
  } cases[] = {{{"unmounted", "/volume1/isos/link.iso"}, 932, "-", first},
               {{"unmounted", "/volume1/isos/folder/first.iso"}, 932, "-", first},
               {{"/volume1/isos/second.iso", "unmounted"}, 0, second, "-"}};
  // A folder of the share that is a link (to the user's own folder even):
  // the single open beneath the volume passes no link.
  fs::create_directory_symlink(root + "/volume1/isos", root + "/volume1/isos/folder");
  for (const Case& k : cases) {
    SCOPED_TRACE(*(k.list.begin() + 1));
    r = G("update_iso_images", isos(k.list));
    EXPECT_EQ(r.success() ? 0 : r.error_code(), k.code) << r.raw;
    drives = BlockList(Virsh({"domblklist", id}));
    if (k.hda == "-")
      EXPECT_EQ(drives["hda"], "-");
    else
      EXPECT_TRUE(same(drives["hda"], k.hda)) << drives["hda"];
    if (k.hdb == "-")
      EXPECT_EQ(drives["hdb"], "-");
    else
      EXPECT_EQ(drives["hdb"], held);  // a refused change keeps the medium
  }
  EXPECT_EQ(GetRecord(*c_, 0, DB::DashCate::Guest, id)["iso_images"][1].asString(), "unmounted");
  EXPECT_EQ(copies(), 1u);
  EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
  // Off: no copy is left, and the user's folder never got an entry.
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(SearchEntry(root + "/volume1/isos", qemu_uid_));
  EXPECT_FALSE(SearchEntry(root + "/volume1/isos", guest_uid));

  // A list named by a user (the front names her with the list): at each
  // start her grant on the shared folder and her own account open the
  // files, here. Root's folder stays closed to her account, and a right
  // withdrawn later closes her file again: the guest starts with that
  // drive empty, and nothing is copied.
  std::ofstream(root + "/etc/passwd", std::ios::app) << "joe:x:1031:100::/home/joe:/bin/sh\n";
  fs::create_directories(root + "/volume1/joe");
  const std::string own = root + "/volume1/joe/own.iso";
  fs::copy_file(second, own, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chown((root + "/volume1/joe").c_str(), 1031, 100), 0);
  ASSERT_EQ(chmod((root + "/volume1/joe").c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), 1031, 100), 0);
  const std::string grants = root + "/etc/talvenor/shares.json";
  auto grant = [&](const std::string& text) {
    std::ofstream(grants, std::ios::trunc) << text;
    ASSERT_EQ(chmod(grants.c_str(), 0600), 0);
  };
  grant(R"({"isos": {"read": ["joe"]}, "joe": {"read": ["joe"]}})");
  // A start whose file is closed to her: the guest runs, the drive empty.
  auto refused_start = [&](const std::string& why, size_t copied) {
    CallResult s = G("poweron", GuestIdParam(id));
    ASSERT_TRUE(s.success()) << why << ": " << s.raw << Daemon();
    auto drives = BlockList(Virsh({"domblklist", id}));
    EXPECT_EQ(drives["hda"], "-") << why;
    if (copied) EXPECT_TRUE(same(drives["hdb"], own)) << drives["hdb"];
    EXPECT_EQ(copies(), copied) << why;
    EXPECT_NE(c_->LogContents(0).find("may no longer read it: the drive is left empty"),
              std::string::npos)
        << why;
    EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
  };
  p = isos({"/volume1/isos/first.iso", "/volume1/joe/own.iso"});
  p["iso_user"] = "joe";
  r = G("set", p);
  ASSERT_TRUE(r.success()) << r.raw;
  refused_start("root's folder opened for joe", 1);
  p = isos({"/volume1/joe/own.iso"});
  p["iso_user"] = "joe";
  r = G("set", p);
  ASSERT_TRUE(r.success()) << r.raw;
  r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << Daemon();
  drives = BlockList(Virsh({"domblklist", id}));
  EXPECT_TRUE(same(drives["hda"], own)) << drives["hda"];
  EXPECT_EQ(copies(), 1u);
  EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
  grant(R"({"isos": {"read": ["joe"]}})");
  refused_start("a withdrawn right", 0);
  fs::remove(grants);
}

TEST_F(GuestConfine, AUefiGuestBootsOvmfWithANvramOfItsOwn) {
  std::string disk;
  const std::string id = NewGuest(4, &disk);
  Json::Value p = GuestIdParam(id);
  p["use_ovmf"] = true;
  ASSERT_TRUE(G("set", p).success());
  CallResult r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << Daemon();
  const int pid = GuestPid(*c_, 0, id);
  ASSERT_GT(pid, 0);
  const std::string nvram = c_->host(0).root + "/var/lib/libvirt/qemu/nvram/" + id + "_VARS.fd";
  ASSERT_TRUE(fs::exists(nvram));
  EXPECT_EQ(fs::file_size(nvram), fs::file_size("/usr/share/OVMF/OVMF_VARS_4M.fd"));
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find("/usr/share/OVMF/OVMF_CODE_4M.fd"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(nvram), std::string::npos) << cmdline;
  const auto open_files = OpenFiles(pid);
  EXPECT_NE(std::find(open_files.begin(), open_files.end(), nvram), open_files.end());
  // Its folder: searched by QEMU, listed by no other account.
  struct stat st;
  ASSERT_EQ(stat(fs::path(nvram).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
  // Delete's NVRAM removal takes it.
  EXPECT_TRUE(G("remove_nvram", GuestIdParam(id)).success());
  EXPECT_FALSE(fs::exists(nvram));
}

TEST_F(GuestConfine, TwoGuestsOnOneHostReachNothingOfEachOther) {
  const std::string root = c_->host(0).root;
  MakeIso(c_, root + "/volume1/isos/shared.iso", "TALVENOR-SHARED-ISO");
  struct Guest {
    std::string id;
    int pid = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string nvram, iso_copy, private_dir, monitor;
  } g[2];
  for (Guest& x : g) {
    std::string disk;
    x.id = NewGuest(4, &disk);
    Json::Value p = GuestIdParam(x.id);
    p["use_ovmf"] = true;
    p["iso_images"] = Json::Value(Json::arrayValue);
    p["iso_images"].append("/volume1/isos/shared.iso");
    ASSERT_TRUE(G("set", p).success());
    CallResult r = G("poweron", GuestIdParam(x.id));
    ASSERT_TRUE(r.success()) << r.raw << Daemon();
    x.pid = GuestPid(*c_, 0, x.id);
    ASSERT_GT(x.pid, 0);
    ASSERT_TRUE(GuestIds(x.id, &x.uid, &x.gid));
    x.nvram = root + "/var/lib/libvirt/qemu/nvram/" + x.id + "_VARS.fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/volume1/@talvenor/media/" + x.id, ec))
      x.iso_copy = e.path().string();
    // The daemon's private folder of the domain (domain-<n>-<short name>).
    for (const auto& e : fs::directory_iterator(root + "/var/lib/libvirt/qemu", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("domain-", 0) == 0 && x.id.rfind(name.substr(name.find('-', 7) + 1), 0) == 0)
        x.private_dir = e.path().string();
    }
    ASSERT_FALSE(x.iso_copy.empty());
    ASSERT_FALSE(x.private_dir.empty());
    x.monitor = x.private_dir + "/monitor.sock";
  }
  const std::string qemu_u = std::to_string(qemu_uid_);
  for (const Guest& x : g) {
    SCOPED_TRACE(x.id);
    // Its QEMU runs as its own ids, which are no account or group here.
    const std::string u = std::to_string(x.uid), gs = std::to_string(x.gid);
    EXPECT_EQ(StatusLine(x.pid, "Uid:"), "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(StatusLine(x.pid, "Gid:"), "Gid:\t" + gs + "\t" + gs + "\t" + gs + "\t" + gs);
    EXPECT_EQ(getpwuid(x.uid), nullptr);
    EXPECT_EQ(getgrgid(x.gid), nullptr);
    EXPECT_NE(x.uid, qemu_uid_);
    // Its own NVRAM and ISO copy are its own, 0600.
    struct stat st;
    for (const std::string& f : {x.nvram, x.iso_copy}) {
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, x.uid) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_TRUE(fs::exists(x.monitor)) << x.monitor;
  }
  EXPECT_NE(g[0].uid, g[1].uid);
  EXPECT_NE(g[0].gid, g[1].gid);

  // As each guest's ids: its own files open, the other's do not.
  for (int a = 0; a < 2; ++a) {
    const Guest& me = g[a];
    const Guest& other = g[1 - a];
    SCOPED_TRACE(me.id);
    struct Case {
      const char* what;
      std::function<int()> probe;
      int want;
    } cases[] = {
        {"own NVRAM", [&] { return open(me.nvram.c_str(), O_RDWR) < 0 ? errno : 0; }, 0},
        {"own ISO copy", [&] { return open(me.iso_copy.c_str(), O_RDONLY) < 0 ? errno : 0; }, 0},
        {"other's NVRAM", [&] { return open(other.nvram.c_str(), O_RDONLY) < 0 ? errno : 0; },
         EACCES},
        {"other's ISO copy",
         [&] { return open(other.iso_copy.c_str(), O_RDONLY) < 0 ? errno : 0; }, EACCES},
        {"other's monitor", [&] { return ConnectErrno(other.monitor); }, EACCES},
        {"other's libvirt folder",
         [&] {
           int fd = open(other.private_dir.c_str(), O_RDONLY | O_DIRECTORY);
           return fd < 0 ? errno : 0;
         },
         EACCES},
    };
    for (const Case& k : cases)
      EXPECT_EQ(AsIds(me.uid, me.gid, k.probe), k.want) << k.what;
  }

  // While they run, each holds grants (its own files at least).
  for (const Guest& x : g) EXPECT_FALSE(Granted(root + "/var/lib/libvirt", x.uid).empty());

  // One powered off, the other's QEMU killed (the event service learns
  // it): no grant of either is left on the host's files or the volume.
  ASSERT_TRUE(G("poweroff", GuestIdParam(g[0].id)).success());
  ASSERT_EQ(kill(g[1].pid, SIGKILL), 0);
  std::vector<std::string> left;
  for (int i = 0; i < 300; ++i) {
    left.clear();
    for (const Guest& x : g)
      for (const char* top : {"/etc", "/var/lib/libvirt", "/run/libvirt", "/var/log/libvirt",
                              "/volume1"})
        for (const auto& p : Granted(root + top, x.uid)) left.push_back(p);
    if (left.empty()) break;
    usleep(100000);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
  for (const Guest& x : g) {
    struct stat st;
    ASSERT_EQ(stat(x.nvram.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the NVRAM is root's again";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
