// OVA export and import of "ULVO.QXC.Guest" on two harness hosts A and B
// (own network and IPC namespaces, loop-mounted btrfs "/volume1" each, real
// etcd, qemu-img disk files and GNU tar). A exports its guest for B; B
// imports the file it received and the disks must match byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/front/ova_staging.h"
#include "guestlib/front/ovf_parser.h"
#include "guestlib/instance/console_relay.h"
#include "guestlib/records/guest.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

#include <openssl/des.h>

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kRepoA = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";
constexpr const char* kRepoB = "4d0b2f63-8e5c-4a1f-9b7d-2c3e4f5a6b7c";
constexpr int kA = 0;
constexpr int kB = 1;

// An RFB client through a console relay at addr:port: sends the relay's
// request line, reads the banner, completes the security handshake (type
// None, RFB 3.8) and the initialisation. {"banner", "width", "height"} when
// it reached the console, {"banner", "refused": reason} when the relay
// refused, {"error"} otherwise.
Json::Value RelayClientLine(const std::string& addr, int port, const std::string& line) {
  Json::Value out(Json::objectValue);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  auto fail = [&](const char* why) {
    close(fd);
    out["error"] = why;
    return out;
  };
  auto read_full = [&](void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return fail("connect");
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail("line");
  char banner[12];
  if (!read_full(banner, 12)) return fail("banner");
  out["banner"] = std::string(banner, 12);
  if (write(fd, "RFB 003.008\n", 12) != 12) return fail("version");
  unsigned char n = 0;
  if (!read_full(&n, 1)) return fail("types");
  if (n == 0) {
    uint32_t len = 0;
    if (!read_full(&len, 4)) return fail("reason");
    std::string reason(ntohl(len), '\0');
    if (!read_full(reason.data(), reason.size())) return fail("reason");
    close(fd);
    out["refused"] = reason;
    return out;
  }
  unsigned char types[255];
  if (!read_full(types, n)) return fail("types");
  unsigned char none = 1;
  uint32_t result = 1;
  if (std::find(types, types + n, 1) == types + n || write(fd, &none, 1) != 1 ||
      !read_full(&result, 4) || result != 0)
    return fail("security");
  unsigned char shared = 1;
  unsigned char init[24];
  if (write(fd, &shared, 1) != 1 || !read_full(init, 24)) return fail("init");
  out["width"] = (init[0] << 8) | init[1];
  out["height"] = (init[2] << 8) | init[3];
  close(fd);
  return out;
}

// A TCP connection to addr:port, -1 when refused.
int RelayConnectRaw(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Json::Value RelayClient(const std::string& addr, int port, const std::string& guest,
                        const std::string& token) {
  return RelayClientLine(addr, port, "TVRELAY 1 " + guest + " " + token + "\n");
}

// A VNC password file as standard viewers read it (-passwd): the password,
// zero-padded to 8 bytes, under DES with the viewers' fixed key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool WriteVncPasswd(const std::string& path, const std::string& password) {
  DES_cblock key = {0xe8, 0x4a, 0xd6, 0x60, 0xc4, 0x72, 0x1a, 0xe0};
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_cblock in = {0}, out;
  std::memcpy(in, password.data(), std::min<size_t>(8, password.size()));
  DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out), 8);
  return static_cast<bool>(f);
}
#pragma GCC diagnostic pop

// A picture of the console taken by a standard VNC viewer (vncsnapshot)
// run on host `from`, reaching the relay at addr:port with the grant's
// password; the JPEG's bytes, "" when none was taken (`log` gets the
// viewer's output).
std::string ViewerPicture(Cluster& c, int from, const std::string& addr, int port,
                          const std::string& password, std::string* log) {
  const std::string dir = c.host(from).root + "/tmp";
  fs::create_directories(dir);
  const std::string pw = dir + "/viewer.passwd", jpg = dir + "/console.jpg";
  fs::remove(jpg);
  if (!WriteVncPasswd(pw, password)) return "";
  c.ExecIn(from, {"/usr/bin/vncsnapshot", "-quiet", "-allowblank", "-passwd", pw,
                     addr + "::" + std::to_string(port), jpg},
           log);
  std::ifstream in(jpg, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsJpeg(const std::string& b) {
  return b.size() > 100 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8;
}

class GuestOva : public GuestHostsSuite<GuestOva> {
 public:
  static constexpr int kLibvirtdHosts = 2;

 protected:
  static void SetUpTestSuite() {
    Start(GuestOptions(2));
    AddRepositories({{kRepoA, 1024ull << 20}, {kRepoB, 1024ull << 20}});
  }

  static CallResult G(int host, const std::string& method, const Json::Value& p,
                      int timeout = 180) {
    return c_->Call(host, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  // Polls task_status until the task has finished; its last status view.
  // `progress` gets each distinct "progress" value seen.
  static Json::Value WaitTask(int host, const std::string& task_id,
                              std::set<int>* progress = nullptr) {
    TaskWait w;
    w.polls = 3000;
    w.every_ms = 100;
    w.call_timeout = 180;
    w.fail_on_timeout = true;
    w.seen = [progress](const Json::Value& d) {
      if (progress && d["data"].isObject() && d["data"].isMember("progress"))
        progress->insert(d["data"]["progress"].asInt());
    };
    return WaitGuestTask(*c_, host, task_id, w);
  }

  static std::string StartTask(int host, const std::string& method, const Json::Value& p) {
    return StartGuestTask(*c_, host, method, p, 180);
  }

  static std::string DiskFile(int host, const std::string& repo, const std::string& disk) {
    return talvenor::test::DiskFile(*c_, host, repo, disk);
  }

  // A general guest on A's repository with disks of `mib` MiB each; the
  // first `fill` MiB of disk n hold the byte 0x10 + n. Its id and disk ids.
  static std::string MakeGuest(const std::vector<int>& mib, int fill,
                               std::vector<std::string>* disks) {
    Json::Value p = GeneralGuestParams("ova guest", kRepoA, Json::Value(Json::arrayValue),
                                       VDiskSpecs(mib));
    Json::Value st = WaitTask(kA, StartTask(kA, "create", p));
    EXPECT_TRUE(st["success"].asBool()) << st;
    const Json::Value& data = st["data"];
    disks->clear();
    for (const auto& d : data["vdisks"]) disks->push_back(d.asString());
    for (size_t i = 0; i < disks->size(); ++i)
      FillImage(*c_, kA, DiskFile(kA, kRepoA, (*disks)[i]), 0x10u + static_cast<unsigned>(i),
                std::min(fill, mib[i]));
    return data["guest_id"].asString();
  }

  // The file an upload task id names on `host` ("" when none).
  static std::string UploadedFile(int host, const std::string& task_id) {
    Json::Value rec;
    talvenor::JsonFromFile(c_->host(host).root + "/var/lib/talvenor/qxc/uploads/" + task_id + ".json",
                           &rec);
    return rec["path"].asString();
  }

  // Registers `path` under a new upload task id on `host`.
  static std::string Register(int host, const std::string& path) {
    Json::Value out;
    c_->RunInJson(
        host,
        [path] {
          std::string id;
          return UlvoQXC::Utils::UploadFileTaskIdGenerater(path, id) == 0 ? Json::Value(id)
                                                                          : Json::Value();
        },
        &out);
    return out.asString();
  }

  static int GuestCount(int host) {
    return static_cast<int>(CountStoreRecords(*c_, host, DB::DashCate::Guest));
  }

  // Entries of B's (or A's) volume temporary folder.
  static std::set<std::string> TmpEntries(int host) {
    std::set<std::string> s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c_->host(host).root + "/volume1/@tmp", ec))
      s.insert(e.path().filename().string());
    return s;
  }

  static Json::Value ImportParams(const std::string& task_id, const std::vector<std::string>& names,
                                  const std::vector<int>& mib) {
    Json::Value p = GeneralGuestParams("imported", kRepoB, Json::Value(Json::arrayValue),
                                       VDiskSpecs(mib, false));
    p["task_id"] = task_id;
    p["vdisk_struct"] = Json::Value(Json::arrayValue);
    for (const auto& n : names) {
      Json::Value e;
      e["file_name"] = n;
      p["vdisk_struct"].append(e);
    }
    return p;
  }

  // Both files lie in the test's own mount namespace view (host roots).
  static bool SameDisks(const std::string& a_file, const std::string& b_file) {
    return SameImages(*c_, kB, a_file, b_file);
  }
};

// The header block of a regular tar member as GNU tar writes it: the size
// in octal, base-256 above 8 GiB - 1.
std::string TarHeader(const std::string& name, unsigned long long size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 8, std::string("0000644\0", 8));
  h.replace(108, 8, std::string("0000000\0", 8));
  h.replace(116, 8, std::string("0000000\0", 8));
  char b[24];
  if (size <= 077777777777ull) {
    snprintf(b, sizeof(b), "%011llo", size);
    h.replace(124, 11, b);
  } else {
    h[124] = '\x80';
    for (int i = 135; i > 124; --i, size >>= 8) h[i] = static_cast<char>(size & 0xFF);
  }
  h.replace(136, 11, "00000000000");
  h[156] = '0';
  h.replace(257, 8, std::string("ustar  \0", 8));
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  snprintf(b, sizeof(b), "%06o", sum);
  h.replace(148, 6, b);
  h[154] = '\0';
  return h;
}

// Copies the data regions of file `from` into `fd` at byte `at` (holes stay
// holes). False on a read or write error.
bool CopyDataAt(const std::string& from, int fd, off_t at) {
  int src = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (off_t off = lseek(src, 0, SEEK_DATA); ok && off >= 0; off = lseek(src, off, SEEK_DATA)) {
    const off_t end = lseek(src, off, SEEK_HOLE);
    while (ok && off < end) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(end - off, static_cast<off_t>(buf.size())));
      const ssize_t n = pread(src, buf.data(), want, off);
      ok = n > 0 && pwrite(fd, buf.data(), static_cast<size_t>(n), at + off) == n;
      off += n > 0 ? n : 0;
    }
  }
  close(src);
  return ok;
}

// Export on A for B, then import on B from the file B received: the
// archive's layout, the progress steps, A's copy removed, B's disks equal
// to A's, in place (no extraction folder); then the same archive repacked
// by tar in pax format is imported by extraction, and one whose disk member
// is a link is refused with nothing left behind.
TEST_F(GuestOva, ExportForOtherHostThenImportThere) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({16, 8}, 2, &disks);
  ASSERT_EQ(disks.size(), 2u);

  Json::Value p;
  p["guest_id"] = guest;
  p["src_host_id"] = c_->host(kB).host_id;
  std::set<int> progress;
  Json::Value st = WaitTask(kA, StartTask(kA, "export", p), &progress);
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_EQ(st["data"]["progress"].asInt(), 100);
  const std::string task_id = st["data"]["ova_path_task_id"].asString();
  // Conversion fills 0-85, the archive's end 85-90 in one step, the upload
  // to B 90-100 as its bytes go (a slow upload shows the steps between).
  for (int v : progress) EXPECT_TRUE((v >= 0 && v <= 85) || (v >= 90 && v <= 100)) << v;
  EXPECT_TRUE(progress.count(100));

  // A keeps nothing; B holds the file under the id.
  for (const auto& e : TmpEntries(kA)) EXPECT_EQ(e.find(".ova"), std::string::npos) << e;
  const std::string ova = UploadedFile(kB, task_id);
  ASSERT_FALSE(ova.empty());
  const std::string bytes = ReadFile(ova);
  ASSERT_GT(bytes.size(), 4096u);

  // Layout: the OVF member, then one header block per disk at the byte
  // where the previous image ended, then exactly 1024 zero bytes.
  unsigned long long ovf_size = std::strtoull(bytes.substr(124, 11).c_str(), nullptr, 8);
  EXPECT_NE(bytes.substr(0, 100).find(".ovf"), std::string::npos);
  EXPECT_NE(bytes.substr(512, ovf_size).find("DiskSection"), std::string::npos);
  unsigned long long pos = 512 + (ovf_size + 511) / 512 * 512;
  for (int n = 1; n <= 2; ++n) {
    ASSERT_LT(pos + 512, bytes.size());
    const char* h = bytes.data() + pos;
    EXPECT_EQ(std::string(h), "ova guest-disk" + std::to_string(n) + ".vmdk");
    EXPECT_EQ(std::string(h + 100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(std::string(h + 257, 6), std::string("ustar\0", 6));
    EXPECT_EQ(std::string(h + 263, 2), std::string(" \0", 2));
    EXPECT_STREQ(h + 265, "Quennet");
    EXPECT_EQ(h[135], '\0');
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::strtoul(std::string(h + 148, 6).c_str(), nullptr, 8), sum);
    unsigned long long size = std::strtoull(std::string(h + 124, 11).c_str(), nullptr, 8);
    EXPECT_EQ(size % 512, 0u);
    EXPECT_EQ(bytes.substr(pos + 512, 4), "KDMV");  // VMDK sparse magic
    EXPECT_NE(bytes.substr(pos + 512, 1024).find("streamOptimized"), std::string::npos);
    pos += 512 + size;
  }
  EXPECT_EQ(bytes.size(), pos + 1024);
  EXPECT_EQ(bytes.substr(pos), std::string(1024, '\0'));

  // Import in place on B.
  const std::vector<std::string> names = {"ova guest-disk1.vmdk", "ova%20guest-disk2.vmdk"};
  const std::set<std::string> before = TmpEntries(kB);
  st = WaitTask(kB, StartTask(kB, "import", ImportParams(task_id, names, {16, 8})));
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_EQ(TmpEntries(kB), before);  // no extraction folder
  ASSERT_EQ(st["data"]["vdisks"].size(), 2u);
  EXPECT_EQ(st["data"]["progress"].asInt(), 100);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(SameDisks(DiskFile(kA, kRepoA, disks[i]),
                          DiskFile(kB, kRepoB, st["data"]["vdisks"][i].asString())));
  EXPECT_TRUE(fs::exists(ova));  // the import never removes its archive

  // Repacked as pax: the in-place offsets are wrong, extraction fills it.
  const std::string work = c_->host(kB).root + "/volume1/repack";
  fs::create_directories(work + "/x");
  std::string out;
  ASSERT_EQ(c_->ExecIn(kB, {"/bin/tar", "xf", ova, "-C", work + "/x"}, &out), 0) << out;
  ASSERT_EQ(c_->ExecIn(kB, {"/bin/tar", "--format=pax", "-cf", work + "/pax.ova", "-C", work + "/x",
                            "ova guest.ovf", "ova guest-disk1.vmdk", "ova guest-disk2.vmdk"},
                       &out),
            0)
      << out;
  st = WaitTask(kB, StartTask(kB, "import", ImportParams(Register(kB, work + "/pax.ova"), names,
                                                          {16, 8})));
  ASSERT_TRUE(st["success"].asBool()) << st;
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(SameDisks(DiskFile(kA, kRepoA, disks[i]),
                          DiskFile(kB, kRepoB, st["data"]["vdisks"][i].asString())));
  EXPECT_EQ(TmpEntries(kB), before);  // the extraction folder is gone

  // A disk member that is a link: 904, the new guest rolled back, no folder.
  fs::create_directories(work + "/l");
  fs::create_symlink("/etc/hostname", work + "/l/ova guest-disk1.vmdk");
  ASSERT_EQ(c_->ExecIn(kB, {"/bin/tar", "-cf", work + "/link.ova", "-C", work + "/l",
                            "ova guest-disk1.vmdk"},
                       &out),
            0)
      << out;
  const int guests = GuestCount(kB);
  st = WaitTask(kB, StartTask(kB, "import", ImportParams(Register(kB, work + "/link.ova"),
                                                          {"ova guest-disk1.vmdk"}, {16})));
  EXPECT_FALSE(st["success"].asBool()) << st;
  EXPECT_EQ(st["error"]["code"].asInt(), 904) << st;
  EXPECT_EQ(GuestCount(kB), guests);
  EXPECT_EQ(TmpEntries(kB), before);

  // An archive tar cannot read: the in-place road says so, extraction
  // fails too; 904, nothing left.
  std::ofstream(work + "/junk.ova") << std::string(4096, 'j');
  const size_t logged = c_->LogContents(kB).size();
  st = WaitTask(kB, StartTask(kB, "import", ImportParams(Register(kB, work + "/junk.ova"),
                                                          {"ova guest-disk1.vmdk"}, {16})));
  EXPECT_FALSE(st["success"].asBool()) << st;
  EXPECT_EQ(st["error"]["code"].asInt(), 904) << st;
  EXPECT_EQ(GuestCount(kB), guests);
  EXPECT_EQ(TmpEntries(kB), before);
  const std::string log = c_->LogContents(kB).substr(logged);
  const size_t read = log.find("Failed to read tar file[");
  EXPECT_NE(read, std::string::npos) << log;
  EXPECT_LT(log.find("Failed to get command result of tar on file["), read) << log;
  EXPECT_LT(read, log.find("Failed to prepare tar struct of tar[")) << log;
}

// Disk members that would make the converter read other files (a root-only
// key of B's), or that are no VMDK, are refused on both roads (in place,
// then extracted): 904, the new guest rolled back, no disk file and no
// extraction folder left; so are members tar would place outside its
// folder, with nothing placed there.
TEST_F(GuestOva, ImportRefusesImagesNamingOtherFiles) {
  const std::string root = c_->host(kB).root;
  fs::create_directories(root + "/etc/talvenor");
  const std::string key = root + "/etc/talvenor/secret.bin";
  std::ofstream(key) << std::string(4096, 'K');
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  auto descriptor = [](const std::string& extent) {
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\nRW 8 FLAT \"" +
           extent + "\" 0\n";
  };
  const std::string work = root + "/volume1/evil";
  std::string out;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"absolute extent", [&](const std::string& f) { std::ofstream(f) << descriptor(key); }},
      {"relative extent",
       [&](const std::string& f) { std::ofstream(f) << descriptor("k.vmdk"); }},
      {"qcow2 with backing file",
       [&](const std::string& f) {
         EXPECT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", key,
                                   "-F", "raw", f},
                              &out),
                   0)
             << out;
       }},
  };
  const int guests = GuestCount(kB);
  const std::set<std::string> before = TmpEntries(kB);
  const size_t files = CountQcow2Files(talvenor::test::RepoDir(*c_, kB, kRepoB));
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = work + "/" + std::to_string(n++);
    fs::create_directories(dir);
    c.make(dir + "/evil-disk1.vmdk");
    fs::copy_file(key, dir + "/k.vmdk");  // beside the member once extracted
    ASSERT_EQ(c_->ExecIn(kB, {"/bin/tar", "-cf", dir + ".ova", "-C", dir, "evil-disk1.vmdk",
                              "k.vmdk"},
                         &out),
              0)
        << out;
    Json::Value st = WaitTask(kB, StartTask(kB, "import", ImportParams(Register(kB, dir + ".ova"),
                                                                        {"evil-disk1.vmdk"}, {16})));
    EXPECT_FALSE(st["success"].asBool()) << c.name << st;
    EXPECT_EQ(st["error"]["code"].asInt(), 904) << c.name << st;
    EXPECT_EQ(GuestCount(kB), guests) << c.name;
    EXPECT_EQ(TmpEntries(kB), before) << c.name;
    EXPECT_EQ(CountQcow2Files(talvenor::test::RepoDir(*c_, kB, kRepoB)), files) << c.name;
  }

  // Members tar would place outside its folder, or that only root could
  // make: tar runs as the converter account into a folder of its own, so
  // nothing lands outside, the device is never made (tar says so), and a
  // disk member sharing its data with another name is not taken.
  const std::string etc = root + "/etc/talvenor";
  struct TarCase {
    std::string name;
    std::vector<std::string> first, second;  // tar options and files, a second append
    std::function<void(const std::string&)> make;
  } tar_cases[] = {
      {"climbing name",
       {"--transform", "s,^evil,../../evil,", "evil-disk1.vmdk"},
       {},
       [&](const std::string& d) { fs::copy_file(key, d + "/evil-disk1.vmdk"); }},
      {"absolute name",
       {"--transform", "s,^abs,/" + etc.substr(1) + "/abs,", "abs-disk1.vmdk"},
       {},
       [&](const std::string& d) { fs::copy_file(key, d + "/abs-disk1.vmdk"); }},
      {"link then a file through it",
       {"lnk"},
       {"lnk/evil-disk1.vmdk"},
       [&](const std::string& d) {
         fs::create_symlink(etc, d + "/lnk");
         fs::create_directories(d + "/b/lnk");
         fs::copy_file(key, d + "/b/lnk/evil-disk1.vmdk");
       }},
      {"device",
       {"evil-disk1.vmdk"},
       {},
       [&](const std::string& d) {
         EXPECT_EQ(mknod((d + "/evil-disk1.vmdk").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
       }},
      {"hard link",
       {"k.vmdk", "evil-disk1.vmdk"},
       {},
       [&](const std::string& d) {
         fs::copy_file(key, d + "/k.vmdk");
         fs::create_hard_link(d + "/k.vmdk", d + "/evil-disk1.vmdk");
       }},
  };
  for (const auto& c : tar_cases) {
    const std::string dir = work + "/" + std::to_string(n++);
    fs::create_directories(dir);
    c.make(dir);
    std::vector<std::string> argv = {"/bin/tar", "-cf", dir + ".ova", "-P", "-C", dir};
    argv.insert(argv.end(), c.first.begin(), c.first.end());
    ASSERT_EQ(c_->ExecIn(kB, argv, &out), 0) << c.name << out;
    if (!c.second.empty()) {
      argv = {"/bin/tar", "-rf", dir + ".ova", "-C", dir + "/b"};
      argv.insert(argv.end(), c.second.begin(), c.second.end());
      ASSERT_EQ(c_->ExecIn(kB, argv, &out), 0) << c.name << out;
    }
    Json::Value st = WaitTask(kB, StartTask(kB, "import", ImportParams(Register(kB, dir + ".ova"),
                                                                        {"evil-disk1.vmdk"}, {16})));
    EXPECT_FALSE(st["success"].asBool()) << c.name << st;
    EXPECT_EQ(st["error"]["code"].asInt(), 904) << c.name << st;
    EXPECT_EQ(GuestCount(kB), guests) << c.name;
    EXPECT_EQ(TmpEntries(kB), before) << c.name;
    for (const std::string& p : {etc + "/abs-disk1.vmdk", etc + "/evil-disk1.vmdk",
                                 root + "/volume1/evil-disk1.vmdk", root + "/evil-disk1.vmdk"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.name << " placed " << p;
  }
  EXPECT_NE(c_->LogContents(kB).find("Cannot mknod"), std::string::npos);
}

// A raw disk (as a P2V reflink leaves it) holds whatever its guest wrote,
// here a qcow2 header naming A's root-only key as backing file: the export
// reads the disk as raw, so the archive carries those bytes, not the key.
TEST_F(GuestOva, ExportReadsARawDiskAsRaw) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({8}, 0, &disks);
  ASSERT_EQ(disks.size(), 1u);
  const std::string root = c_->host(kA).root;
  fs::create_directories(root + "/etc/talvenor");
  const std::string key = root + "/etc/talvenor/secret.bin";
  std::ofstream(key) << std::string(4096, 'K');
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  const std::string file = DiskFile(kA, kRepoA, disks[0]);
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/bin/sh", "-c",
                            "rm -f \"$0\" && /usr/bin/qemu-img create -q -f qcow2 -b \"$1\" -F raw "
                            "\"$0\" && /usr/bin/truncate -s 8M \"$0\"",
                            file, key},
                       &out),
            0)
      << out;
  Json::Value done;
  c_->RunInJson(
      kA,
      [id = disks[0]] {
        DB::Dashboard d(DB::DashCate::vDisk, id);
        Json::Value o;
        if (d.Get(o, DB::_k::object) != 0) return Json::Value(false);
        o["file_format"] = "raw";
        return Json::Value(d.Set(o, DB::_k::object) == 0);
      },
      &done);
  ASSERT_TRUE(done.asBool());
  Json::Value p;
  p["guest_id"] = guest;
  p["src_host_id"] = c_->host(kA).host_id;
  Json::Value st = WaitTask(kA, StartTask(kA, "export", p));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string ova = UploadedFile(kA, st["data"]["ova_path_task_id"].asString());
  // The archive holds the guest's disk: no account but root's reads it.
  struct stat ova_st {};
  ASSERT_EQ(lstat(ova.c_str(), &ova_st), 0) << ova;
  EXPECT_EQ(ova_st.st_mode & 077, 0u) << std::oct << ova_st.st_mode;
  const std::string work = root + "/volume1/rawexport";
  fs::create_directories(work);
  ASSERT_EQ(c_->ExecIn(kA, {"/bin/tar", "xf", ova, "-C", work, "--wildcards", "*.vmdk"}, &out), 0)
      << out;
  std::string vmdk;
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().extension() == ".vmdk") vmdk = e.path().string();
  ASSERT_FALSE(vmdk.empty());
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk,
                            work + "/back.raw"},
                       &out),
            0)
      << out;
  const std::string bytes = ReadFile(work + "/back.raw");
  EXPECT_EQ(bytes.size(), 8u << 20);
  EXPECT_EQ(bytes.substr(0, 4), "QFI\xfb");  // the disk's own bytes
  EXPECT_EQ(bytes.find(std::string(4096, 'K')), std::string::npos);
  fs::remove(ova);
  fs::remove_all(work);
}

// A cancel (SIGTERM to the task) after the first of two disks ends the
// export with 933, removes the archive and frees the guest; the next
// export of the guest, for this host, completes and keeps its archive.
TEST_F(GuestOva, CancelThenExportAgain) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({8, 256}, 8, &disks);
  ASSERT_EQ(disks.size(), 2u);
  // Random data in the second disk makes its conversion take a while.
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/bin/sh", "-c",
                            "head -c 200M /dev/urandom > \"$0\" && /usr/bin/qemu-img convert -n -f raw "
                            "-O qcow2 \"$0\" \"$1\"; rc=$?; rm -f \"$0\"; exit $rc",
                            c_->host(kA).root + "/volume1/rnd.raw",
                            DiskFile(kA, kRepoA, disks[1])},
                       &out),
            0)
      << out;
  Json::Value p;
  p["guest_id"] = guest;
  p["src_host_id"] = c_->host(kA).host_id;
  const std::string task = StartTask(kA, "export", p);
  Json::Value q;
  q["task_id"] = task;
  // Wait for the first disk to be in the archive.
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    CallResult r = G(kA, "task_status", q);
    ASSERT_TRUE(r.success()) << r.raw;
    seen = r.data()["data"]["convert_progress"].asInt() > 0 || r.data()["finished"].asBool();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen);
  // A disk being converted lies in the volume's @tmp folder, open to all:
  // it is root's alone, as the archive it goes into.
  std::string converting;
  for (int i = 0; i < 400 && converting.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c_->host(kA).root + "/volume1/@tmp", ec)) {
      const std::string n = e.path().filename().string();
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".vmdk") == 0) converting = e.path().string();
    }
    if (converting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(converting.empty());
  struct stat conv_st {};
  if (lstat(converting.c_str(), &conv_st) == 0) {
    EXPECT_EQ(conv_st.st_mode & 077, 0u) << converting << " " << std::oct << conv_st.st_mode;
  }
  CallResult stop = c_->Call(kA, "ULVO.API.Task", 1, "stop", q, Auth::kAdmin, 60);
  ASSERT_TRUE(stop.success()) << stop.raw;
  Json::Value st = WaitTask(kA, task);
  EXPECT_FALSE(st["success"].asBool()) << st;
  EXPECT_EQ(st["error"]["code"].asInt(), 933) << st;
  for (const auto& e : TmpEntries(kA)) EXPECT_EQ(e.find(".ova"), std::string::npos) << e;

  std::set<int> progress;
  st = WaitTask(kA, StartTask(kA, "export", p), &progress);
  ASSERT_TRUE(st["success"].asBool()) << st;
  for (int v : progress) EXPECT_TRUE(v <= 95 || v == 100) << v;
  const std::string ova = UploadedFile(kA, st["data"]["ova_path_task_id"].asString());
  EXPECT_TRUE(fs::is_regular_file(ova)) << ova;
  fs::remove(ova);
}

// Bad input answers 402 and changes nothing.
TEST_F(GuestOva, BadInput) {
  Json::Value p;
  p["guest_id"] = "not-a-uuid";
  p["src_host_id"] = c_->host(kA).host_id;
  EXPECT_EQ(G(kA, "export", p).error_code(), 402);
  p["guest_id"] = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(G(kA, "export", p).error_code(), 900);
  const int guests = GuestCount(kB);
  Json::Value i = ImportParams("QXCUpload_0000000000000000", {"a.vmdk"}, {8});
  i["vdisks"] = "x";
  EXPECT_EQ(G(kB, "import", i).error_code(), 402);
  i = ImportParams("QXCUpload_0000000000000000", {"a.vmdk"}, {8});
  EXPECT_EQ(G(kB, "import", i).error_code(), 402);  // unknown upload id
  EXPECT_EQ(GuestCount(kB), guests);

  // A conversion failing on the second disk: 933, and the partial archive
  // of this host's own export is gone too.
  std::vector<std::string> disks;
  p["guest_id"] = MakeGuest({8, 8}, 1, &disks);
  WriteFaultsText(*c_, kA, R"({"vDiskConvertTo":{"after":1,"result":-1}})");
  EXPECT_EQ(G(kA, "export", p).error_code(), 933);
  ClearFaults(*c_, kA);
  for (const auto& e : TmpEntries(kA)) EXPECT_EQ(e.find(".ova"), std::string::npos) << e;

  // The converter's progress folder is never reached through a link planted
  // in its place, nor used when others may write it: 411, nothing written
  // there, no archive left; the export works again once it is sound.
  const std::string tasks = c_->host(kA).root + "/tmp/NXOTaskMgr";
  const std::string planted = c_->host(kA).root + "/planted";
  fs::create_directories(tasks);
  fs::create_directories(planted);
  fs::remove_all(tasks + "/@administrators");
  fs::create_symlink(planted, tasks + "/@administrators");
  EXPECT_EQ(G(kA, "export", p).error_code(), 411);
  EXPECT_TRUE(fs::is_empty(planted));
  fs::remove(tasks + "/@administrators");
  fs::create_directories(tasks + "/@administrators");
  fs::permissions(tasks + "/@administrators", fs::perms(0777));
  EXPECT_EQ(G(kA, "export", p).error_code(), 411);
  EXPECT_TRUE(fs::is_empty(tasks + "/@administrators"));
  for (const auto& e : TmpEntries(kA)) EXPECT_EQ(e.find(".ova"), std::string::npos) << e;
  fs::remove_all(tasks + "/@administrators");
  p["src_host_id"] = c_->host(kA).host_id;
  Json::Value st = WaitTask(kA, StartTask(kA, "export", p));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string ova = UploadedFile(kA, st["data"]["ova_path_task_id"].asString());
  EXPECT_TRUE(fs::is_regular_file(ova)) << ova;
  fs::remove(ova);
  EXPECT_TRUE(fs::is_empty(tasks + "/@administrators"));
  EXPECT_EQ(fs::status(tasks + "/@administrators").permissions() & fs::perms::all, fs::perms(0700));
}

// Repositories: create only on the serving host and only on its volumes,
// the notify threshold rounded up, emptiness with images only, a failed
// image adoption named in the answer, a refused delete, and bad volumes or
// guest ids refused with 402.
TEST_F(GuestOva, Repositories) {
  auto R = [](const std::string& m, const Json::Value& p) {
    return c_->Call(kA, "ULVO.QXC.Repo", 1, m, p, Auth::kAdmin, 60);
  };
  auto faults = [](const std::string& text) { WriteFaultsText(*c_, kA, text); };
  auto repos = [&] { return R("list", Json::Value(Json::objectValue)).data()["repos"].size(); };
  const Json::ArrayIndex before = repos();
  Json::Value p;
  p["host_id"] = c_->host(kB).host_id;
  p["volume"] = "/volume1";
  p["name"] = "r";
  EXPECT_EQ(R("create", p).error_code(), 402);
  p["host_id"] = c_->host(kA).host_id;
  p["volume"] = "/etc";
  EXPECT_EQ(R("create", p).error_code(), 402);
  EXPECT_EQ(repos(), before);
  p["volume"] = "/volume1";
  CallResult r = R("create", p);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string repo = r.data()["repo_id"].asString();
  EXPECT_EQ(repos(), before + 1);

  // A repository is linked under its host and holds its volume while it
  // has no guest yet; its delete takes the link away.
  {
    const std::string vol7 = c_->host(kA).root + "/volume7";
    fs::create_directories(vol7);
    Json::Value q;
    q["host_id"] = c_->host(kA).host_id;
    q["volume"] = "/volume7";
    q["name"] = "r7";
    CallResult made = R("create", q);
    ASSERT_TRUE(made.success()) << made.raw;
    const std::string r7 = made.data()["repo_id"].asString();
    const std::string link = std::string(DB::_k::repositories) + "/" + r7;
    EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Host, c_->host(kA).host_id, link).asString(), r7);
    Json::Value v7;
    v7["volume"] = "/volume7";
    CallResult ce = R("check_empty", v7);
    ASSERT_TRUE(ce.success()) << ce.raw;
    EXPECT_FALSE(ce.data()["is_empty"].asBool());
    // The check brings the repository's state up to date with its volume:
    // its folder taken by something else, then back.
    auto state7 = [&] {
      return GetRecord(*c_, kA, DB::DashCate::Repository, r7, DB::_k::state).asString();
    };
    EXPECT_EQ(state7(), "online");
    const std::string own7 = vol7 + "/@talvenor/" + r7;
    std::error_code gone;
    fs::remove_all(own7, gone);
    fs::create_directories(vol7 + "/@talvenor");
    std::ofstream(own7) << "not a folder";
    EXPECT_TRUE(R("check_empty", v7).success());
    EXPECT_EQ(state7(), "crashed");
    fs::remove(own7);
    EXPECT_TRUE(R("check_empty", v7).success());
    EXPECT_EQ(state7(), "online");
    Json::Value d7;
    d7["repo_id"] = r7;
    ASSERT_TRUE(R("delete", d7).success());
    EXPECT_TRUE(GetRecord(*c_, kA, DB::DashCate::Host, c_->host(kA).host_id, link).isNull());
    ce = R("check_empty", v7);
    EXPECT_TRUE(ce.data()["is_empty"].asBool()) << ce.raw;
    fs::remove_all(vol7);
  }

  faults(R"({"RepoFreePercentGet":{"after":0,"result":0,"out":12.3}})");
  Json::Value e;
  e["repo_id"] = repo;
  e["name"] = "renamed";
  e["enable_lower_notify"] = true;
  r = R("edit", e);
  EXPECT_TRUE(r.success()) << r.raw;
  const Json::Value obj = GetRecord(*c_, kA, DB::DashCate::Repository, repo);
  EXPECT_EQ(obj["last_notify_threshold"].asDouble(), 13.0) << obj;
  EXPECT_EQ(obj["name"].asString(), "renamed");

  // A volume holding images only is not empty.
  const std::string vol2 = c_->host(kA).root + "/volume2";
  fs::create_directories(vol2 + "/@GuestImage/6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  Json::Value v;
  v["volume"] = "/volume2";
  r = R("check_empty", v);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data()["is_empty"].asBool());
  faults(R"({"RepoImageImport":{"after":0,"result":-1}})");
  v["name"] = "adopted";
  r = R("import", v);
  EXPECT_EQ(r.error_code(), 702) << r.raw;
  Json::Value items(Json::arrayValue);
  items.append("image");
  EXPECT_EQ(r.body["error"]["errors"]["import_fail_item"], items) << r.raw;
  faults("{}");
  fs::remove_all(vol2);

  // A refused delete (-2) and another failure keep the repository.
  Json::Value d;
  d["repo_id"] = repo;
  faults(R"({"RepoDelete":{"after":0,"result":-2}})");
  EXPECT_EQ(R("delete", d).error_code(), 707);
  faults(R"({"RepoDelete":{"after":0,"result":-1}})");
  EXPECT_EQ(R("delete", d).error_code(), 401);
  faults("{}");
  EXPECT_EQ(repos(), before + 2);  // the adopting import's repository stays
  EXPECT_TRUE(R("delete", d).success());
  EXPECT_EQ(repos(), before + 1);

  Json::Value bad;
  bad["volume"] = "/volume1/../etc";
  EXPECT_EQ(R("force_clean", bad).error_code(), 402);
  bad["volume"] = "/";
  EXPECT_EQ(R("check_empty", bad).error_code(), 402);
  Json::Value ls;
  ls["repo_id"] = kRepoA;
  ls["guest_id"] = "../../x";
  ls["value"] = "{}";
  EXPECT_EQ(R("local_conf_set", ls).error_code(), 402);
  EXPECT_EQ(R("local_conf_del", ls).error_code(), 402);
  ClearFaults(*c_, kA);
}

// Repository shutdown on B for A's repository: B's running guest on it gets
// reason 11 and the answer comes once it is off; one that never stops ends
// with 908 after repo_shutdown_timeout; the local first repository answers
// at once; bad lists 402.
TEST_F(GuestOva, RepoShutdown) {
  std::ofstream(c_->host(kB).root + "/etc/talvenor/host.conf", std::ios::app)
      << "\nrepo_shutdown_timeout=4\n";
  // A guest on A's repository that runs on B (an instance marker, no domain:
  // its shutdown request cannot stop it).
  Json::Value id;
  c_->RunInJson(
      kB,
      [] {
        Json::Value conf(Json::objectValue);
        conf[DB::_k::name] = "rs";
        conf[DB::_k::repository_id] = kRepoA;
        std::string gid;
        if (UlvoQXC::vgConfCreate(gid, conf) != 0 ||
            UlvoQXC::vgConfStateSet(gid, UlvoQXC::kGuestRunning) != 0 ||
            UlvoQXC::vgInstSet(gid, true) != 0)
          return Json::Value();
        return Json::Value(gid);
      },
      &id);
  ASSERT_TRUE(id.isString());
  const std::string gid = id.asString();
  Json::Value p;
  p["repo_list"].append(kRepoA);
  CallResult r = G(kB, "repo_shutdown", p, 60);
  EXPECT_EQ(r.error_code(), 908) << r.raw;
  Json::Value reason;
  c_->RunInJson(
      kB,
      [gid] {
        int v = 0;
        UlvoQXC::vgConfShutdownReasonGet(gid, v);
        return Json::Value(v);
      },
      &reason);
  EXPECT_EQ(reason.asInt(), 11);

  // The guest goes off while the request waits: success.
  std::thread off([gid] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    c_->RunIn(kB, [gid] { return UlvoQXC::vgConfStateSet(gid, UlvoQXC::kGuestOff); });
  });
  c_->RunIn(kB, [gid] { return UlvoQXC::vgConfStateSet(gid, UlvoQXC::kGuestRunning); });
  r = G(kB, "repo_shutdown", p, 60);
  off.join();
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_NE(c_->LogContents(kB).find("Completed shutting down [1] guest(s) for [1] repo(s)"),
            std::string::npos);
  c_->RunIn(kB, [gid] {
    UlvoQXC::vgInstSet(gid, false);
    return UlvoQXC::vgConfDelete(gid);
  });

  // B's own repository first: nothing to do.
  Json::Value own;
  own["repo_list"].append(kRepoB);
  own["repo_list"].append(kRepoA);
  EXPECT_TRUE(G(kB, "repo_shutdown", own).success());
  Json::Value bad;
  bad["repo_list"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(G(kB, "repo_shutdown", bad).error_code(), 402);
  bad["repo_list"] = "x";
  EXPECT_EQ(G(kB, "repo_shutdown", bad).error_code(), 402);
  bad["repo_list"] = Json::Value(Json::arrayValue);
  bad["repo_list"].append("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(G(kB, "repo_shutdown", bad).error_code(), 500);
}

// Guest images: an add into [r2, r1, r2] reaches r1 and r2 once each, in
// order; per-repository failures (-8, a positive result) are marked; export
// copies an image to another repository and refuses an empty list; defaults
// only take this host's repositories; "list" is always empty.
TEST_F(GuestOva, Images) {
  auto I = [](const std::string& m, const Json::Value& p) {
    return c_->Call(kA, "ULVO.QXC.Guest.Image", 1, m, p, Auth::kAdmin, 60);
  };
  auto faults = [](const std::string& text) { WriteFaultsText(*c_, kA, text); };
  auto run = [&](const std::string& m, const Json::Value& p) {
    CallResult r = I(m, p);
    EXPECT_TRUE(r.success()) << r.raw;
    std::string task = r.data()["task_id"].asString();
    EXPECT_EQ(task.rfind("QXCImage", 0), 0u) << task;
    return WaitTask(kA, task);
  };
  // The second repository on a volume of its own (a plain folder here).
  fs::create_directories(c_->host(kA).root + "/volume3");
  Json::Value rp;
  rp["host_id"] = c_->host(kA).host_id;
  rp["volume"] = "/volume3";
  rp["name"] = "images";
  CallResult r = c_->Call(kA, "ULVO.QXC.Repo", 1, "create", rp, Auth::kAdmin, 60);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string r1 = std::min<std::string>(kRepoA, r.data()["repo_id"].asString());
  const std::string r2 = std::max<std::string>(kRepoA, r.data()["repo_id"].asString());
  const std::string src = c_->host(kA).root + "/volume1/boot.iso";
  std::ofstream(src) << std::string(100000, 'i');
  const std::string image = "7b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";

  Json::Value p;
  p["task_id"] = Register(kA, src);
  p["id"] = image;
  p["type"] = "iso";
  p["name"] = "boot";
  p["file_name"] = "boot.iso";
  p["image_repos"].append(r2);
  p["image_repos"].append(r1);
  p["image_repos"].append(r2);
  Json::Value st = run("create", p);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const Json::Value& res = st["data"];
  EXPECT_EQ(res["progress"].asInt(), 100);
  EXPECT_FALSE(res["has_fail"].asBool()) << res;
  ASSERT_EQ(res["image_repos"].size(), 2u) << res;
  EXPECT_EQ(res["image_repos"][0]["repo_id"].asString(), r1);
  EXPECT_EQ(res["image_repos"][1]["repo_id"].asString(), r2);
  EXPECT_EQ(res["image_repos"][0]["ret"].asInt(), 0);
  EXPECT_EQ(ReadFile(c_->host(kA).root + "/volume1/@GuestImage/" + image + "/boot.iso").size(),
            100000u);

  // -8 and a positive result: both failures.
  faults("{\"GuestImageAdd\":{\"after\":0,\"result\":0,\"out\":{\"" + r1 + "\":-8,\"" + r2 +
         "\":3}}}");
  p["task_id"] = Register(kA, src);
  p["type"] = "pelmo";
  st = run("create", p);
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_TRUE(st["data"]["has_fail"].asBool());
  EXPECT_EQ(st["data"]["image_repos"][0]["ret"].asInt(), 410);
  EXPECT_EQ(st["data"]["image_repos"][1]["ret"].asInt(), 1302);
  faults("{}");

  // Export: an empty list is refused; a copy into r2 after removing it there.
  Json::Value e;
  e["id"] = image;
  e["image_repos"] = Json::Value(Json::arrayValue);
  st = run("export", e);
  EXPECT_EQ(st["error"]["code"].asInt(), 402) << st;
  Json::Value del;
  del["id"] = image;
  del["image_repos"].append(r2);
  EXPECT_TRUE(I("delete", del).success());
  e["image_repos"].append(r2);
  st = run("export", e);
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_FALSE(st["data"]["has_fail"].asBool()) << st;
  EXPECT_EQ(st["data"]["progress"].asInt(), 100);

  Json::Value iso;
  iso["ds_file_path"] = image;
  r = I("check_iso_exist", iso);
  EXPECT_TRUE(r.data()["avail"].asBool()) << r.raw;
  iso["ds_file_path"] = "";
  EXPECT_EQ(I("check_iso_exist", iso).error_code(), 402);
  iso["ds_file_path"] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  EXPECT_EQ(I("check_iso_exist", iso).error_code(), 1001);

  r = I("list", Json::Value(Json::objectValue));
  EXPECT_EQ(r.data()["images"], Json::Value(Json::arrayValue));

  Json::Value d;
  d["image_repos"].append(kRepoB);
  EXPECT_EQ(I("default_image_repo_set", d).error_code(), 1313);
  d["image_repos"] = Json::Value(Json::arrayValue);
  d["image_repos"].append(kRepoA);
  EXPECT_TRUE(I("default_image_repo_set", d).success());
  r = I("default_image_repo_get", Json::Value(Json::objectValue));
  EXPECT_EQ(r.data()["image_repos"], d["image_repos"]) << r.raw;
  ClearFaults(*c_, kA);
}

// Console of a running guest: its VNC port and address, a two-second
// recording at one frame a second (two PNG frames in a tar file), unknown
// guests 900, and bad guest ids or recording paths 402.
TEST_F(GuestOva, Console) {
  auto V = [](const std::string& m, const Json::Value& p) {
    return c_->Call(kA, "ULVO.QXC.Guest.VNC", 1, m, p, Auth::kAdmin, 120);
  };
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({8}, 1, &disks);
  Json::Value id;
  id["guest_id"] = guest;
  Json::Value hs = id;
  hs["host_id"] = c_->host(kA).host_id;
  ASSERT_TRUE(G(kA, "hostset", hs).success());
  CallResult r = G(kA, "poweron", id);
  ASSERT_TRUE(r.success()) << r.raw;

  // Another host answers 930, naming the guest's host and its address.
  r = c_->Call(kB, "ULVO.QXC.Guest.VNC", 1, "get_vnc_info", id, Auth::kAdmin, 120);
  EXPECT_EQ(r.error_code(), 930) << r.raw;
  const std::string why = r.body["error"]["reason"].asString();
  EXPECT_NE(why.find("host [host" + std::to_string(kA) + "] at " + c_->host(kA).addr),
            std::string::npos)
      << r.raw;

  r = V("get_vnc_info", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["type"].asString(), "vnc");
  EXPECT_GE(r.data()["port"].asInt(), 5900) << r.raw;
  EXPECT_EQ(r.data()["listen"].asString(), "127.0.0.1");

  // The console relay of each host: a client on B reaches the console on
  // A with the grant get_vnc_info handed out, through B's relay (passed on
  // to A's) or A's own; a grant opens it once, and only until it expires.
  for (int h : {kA, kB})
    ASSERT_EQ(c_->RunIn(h, [] {
      return UlvoQXC::QXCServiceManage(UlvoQXC::kVncRelayService, UlvoQXC::kServiceStart) == 0
                 ? 0
                 : 1;
    }),
              0)
        << c_->LogContents(h);
  ASSERT_EQ(r.data()["relay_token"].asString().size(), 64u) << r.raw;
  const int relay_port = r.data()["relay_port"].asInt();
  auto through = [&](int relay_host, const std::string& token) {
    Json::Value out;
    c_->RunInJson(
        kB,
        [&] { return RelayClient(c_->host(relay_host).addr, relay_port, guest, token); }, &out);
    return out;
  };
  // The relay may still be opening its port.
  Json::Value got;
  for (int i = 0; i < 50; ++i) {
    got = through(kB, r.data()["relay_token"].asString());
    if (got["error"].asString() != "connect") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got["banner"].asString(), "RFB 003.008\n") << got << c_->LogContents(kA);
  EXPECT_GT(got["width"].asInt(), 0) << got << c_->LogContents(kA) << c_->LogContents(kB);
  EXPECT_GT(got["height"].asInt(), 0) << got;
  got = through(kB, r.data()["relay_token"].asString());
  EXPECT_EQ(got["refused"].asString(), "access refused") << got;
  got = through(kA, V("get_vnc_info", id).data()["relay_token"].asString());
  EXPECT_GT(got["width"].asInt(), 0) << got << c_->LogContents(kA);
  EXPECT_EQ(through(kA, std::string(64, '0'))["refused"].asString(), "access refused");
  EXPECT_EQ(through(kB, "short")["refused"].asString(), "access refused");
  std::ofstream(c_->host(kA).root + "/etc/talvenor/host.conf", std::ios::app)
      << "vncrelay_token_ttl=1\n";
  const std::string brief = V("get_vnc_info", id).data()["relay_token"].asString();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(through(kB, brief)["refused"].asString(), "access refused");
  std::ofstream(c_->host(kA).root + "/etc/talvenor/host.conf", std::ios::app)
      << "vncrelay_token_ttl=120\n";

  // A request that claims to come from another relay is taken only over
  // member TLS: in plain it is refused and its grant stays unspent.
  const std::string tok = V("get_vnc_info", id).data()["relay_token"].asString();
  EXPECT_EQ(through(kA, tok + " hop")["refused"].asString(), "access refused");
  Json::Value plain_hop;
  c_->RunInJson(
      kB,
      [&] {
        return RelayClientLine(c_->host(kA).addr, relay_port,
                               "TVRELAY 2 " + guest + " token " + tok + "\n");
      },
      &plain_hop);
  EXPECT_FALSE(plain_hop.isMember("width")) << plain_hop;
  EXPECT_GT(through(kB, tok)["width"].asInt(), 0) << c_->LogContents(kA);

  // A standard VNC viewer, given what get_vnc_info answers, takes a picture
  // through another member's relay; its grant opens the console once.
  Json::Value vi = V("get_vnc_info", id).data();
  ASSERT_GT(vi["viewer_port"].asInt(), relay_port) << vi;
  EXPECT_EQ(vi["host_ip"].asString(), c_->host(kA).addr);
  std::string log;
  EXPECT_TRUE(IsJpeg(ViewerPicture(*c_, kA, c_->host(kB).addr, vi["viewer_port"].asInt(),
                                   vi["viewer_secret"].asString(), &log)))
      << log << c_->LogContents(kA) << c_->LogContents(kB);
  EXPECT_FALSE(IsJpeg(ViewerPicture(*c_, kA, c_->host(kB).addr, vi["viewer_port"].asInt(),
                                    vi["viewer_secret"].asString(), &log)));
  vi = V("get_vnc_info", id).data();
  EXPECT_FALSE(IsJpeg(ViewerPicture(*c_, kA, c_->host(kA).addr, vi["viewer_port"].asInt(),
                                    "wrong", &log)));

  // 64 connections of one address that trickle a byte a second hold no
  // slot a viewer needs, and each is ended when its request has not come
  // whole within the handshake time.
  std::ofstream(c_->host(kA).root + "/etc/talvenor/host.conf", std::ios::app)
      << "vncrelay_handshake_timeout=3\n";
  const std::string a_addr = c_->host(kA).addr;
  pid_t slow = c_->SpawnIn(kB, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      int fd = RelayConnectRaw(a_addr, relay_port);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int t = 0; t < 6; ++t) {
      for (int fd : fds) (void)!send(fd, "T", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int open = 0;
    for (int fd : fds) {
      char b;
      if (recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
      close(fd);
    }
    return open;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  vi = V("get_vnc_info", id).data();
  EXPECT_TRUE(IsJpeg(ViewerPicture(*c_, kA, a_addr, vi["viewer_port"].asInt(),
                                   vi["viewer_secret"].asString(), &log)))
      << log << c_->LogContents(kA);
  const std::string fresh = V("get_vnc_info", id).data()["relay_token"].asString();
  c_->RunInJson(kA, [&] { return RelayClient(a_addr, relay_port, guest, fresh); }, &got);
  EXPECT_GT(got["width"].asInt(), 0) << got;
  EXPECT_EQ(c_->WaitChild(slow), 0);
  // The password never reaches a client or the log.
  EXPECT_EQ(r.raw.find("passw"), std::string::npos) << r.raw;

  Json::Value rec = id;
  rec["record_time_sec"] = 2;
  rec["frame_interval_sec"] = 1;
  rec["record_path"] = "/volume1/rec.tar";
  r = V("record_screen", rec);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["frames"].asInt(), 2);
  const std::string tar = c_->host(kA).root + "/volume1/rec.tar";
  const std::string out_dir = c_->host(kA).root + "/volume1/rec_out";
  fs::create_directories(out_dir);
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/bin/tar", "xf", tar, "-C", out_dir}, &out), 0) << out;
  for (const char* f : {"/frame_0000.png", "/frame_0001.png"})
    EXPECT_EQ(ReadFile(out_dir + f).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << f;
  fs::remove_all(out_dir);
  fs::remove(tar);

  // Into a folder: one new PNG file per frame, named in the answer; a file
  // already there stays.
  const std::string folder = c_->host(kA).root + "/volume1/recdir";
  fs::create_directories(folder);
  std::ofstream(folder + "/keep.png") << "mine";
  rec["record_path"] = "/volume1/recdir";
  r = V("record_screen", rec);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["image_names"].size(), 2u) << r.raw;
  for (const auto& n : r.data()["image_names"])
    EXPECT_EQ(ReadFile(folder + "/" + n.asString()).substr(0, 8),
              std::string("\x89PNG\r\n\x1a\n", 8))
        << n;
  EXPECT_EQ(ReadFile(folder + "/keep.png"), "mine");
  fs::remove_all(folder);

  // The path is opened once, as the recording starts: a tar file's name,
  // or a folder's, swapped for a link while the recording runs sends no
  // byte through that link (a root-only file and folder stand for another
  // share's).
  const std::string vol = c_->host(kA).root + "/volume1";
  const std::string victim = vol + "/victim";
  fs::create_directories(victim);
  std::ofstream(victim + "/secret") << "admin's";
  chmod(victim.c_str(), 0700);
  // Swaps `name` for a link to `to` once the recording shows it began
  // (a volume entry starting with `name`, or a frame in the folder).
  auto swap_during = [&](const std::string& name, const std::string& to, bool folder) {
    return std::thread([=] {
      for (int i = 0; i < 500; ++i) {
        bool begun = false;
        std::error_code ec;
        if (folder) {
          for (const auto& e : fs::directory_iterator(vol + "/" + name, ec))
            begun = begun || e.path().filename().string().rfind("screen_", 0) == 0;
        } else {
          for (const auto& e : fs::directory_iterator(vol, ec))
            begun = begun || e.path().filename().string().rfind(name, 0) == 0;
        }
        if (begun) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::error_code ec;
      if (folder) fs::rename(vol + "/" + name, vol + "/" + name + ".was", ec);
      else fs::remove(vol + "/" + name, ec);
      fs::create_symlink(to, vol + "/" + name, ec);
    });
  };
  rec["record_time_sec"] = 3;
  rec["record_path"] = "/volume1/swap.tar";
  std::thread t = swap_during("swap.tar", victim + "/secret", false);
  r = V("record_screen", rec);
  t.join();
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(ReadFile(victim + "/secret") == "admin's") << "the link was written through";
  fs::remove(vol + "/swap.tar");
  fs::create_directories(vol + "/frames");
  rec["record_path"] = "/volume1/frames";
  t = swap_during("frames", victim, true);
  r = V("record_screen", rec);
  t.join();
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["image_names"].size(), 3u) << r.raw;
  for (const auto& n : r.data()["image_names"]) {
    EXPECT_TRUE(fs::exists(vol + "/frames.was/" + n.asString())) << n;
    EXPECT_FALSE(fs::exists(victim + "/" + n.asString())) << n;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), {}), 1);
  // No screenshot is left in the recorder's own folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(vol + "/frames.was"), {}), 3);
  fs::remove(vol + "/frames");
  fs::remove_all(vol + "/frames.was");
  fs::remove_all(victim);
  rec["record_time_sec"] = 2;

  // Refused paths: an "@" folder, a link, outside the volumes, not normal.
  fs::create_symlink("/etc", c_->host(kA).root + "/volume1/link");
  for (const char* bad : {"/volume1/@tmp/r.tar", "/volume1/link/r.tar", "/etc/r.tar",
                          "/volume1/../etc/r.tar", "/volume9/r.tar"}) {
    rec["record_path"] = bad;
    EXPECT_EQ(V("record_screen", rec).error_code(), 402) << bad;
  }
  fs::remove(c_->host(kA).root + "/volume1/link");
  rec["record_path"] = "/volume1/rec.tar";
  rec["guest_id"] = "not-a-uuid";
  EXPECT_EQ(V("record_screen", rec).error_code(), 402);
  Json::Value unknown;
  unknown["guest_id"] = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(V("get_vnc_info", unknown).error_code(), 900);
  Json::Value empty;
  empty["guest_id"] = "";
  EXPECT_EQ(V("get_vnc_info", empty).error_code(), 402);

  EXPECT_TRUE(G(kA, "poweroff", id).success());
}

// The storage migration check: build number, package state and the
// destination volume's free bytes; the size needs the repository and the
// other way round.
TEST_F(GuestOva, CheckStorMigrate) {
  const std::string version = c_->host(kA).root + "/etc.defaults/VERSION";
  const std::string saved = ReadFile(version);
  const std::string pkg = c_->host(kA).root + "/var/packages/Sorvanel";
  auto check = [](const Json::Value& p) {
    CallResult r = G(kA, "check_stor_migrate", p);
    return r.success() ? r.data()["stor_migrate_support"].asInt() : -r.error_code();
  };
  const Json::Value none(Json::objectValue);
  fs::create_directories(c_->host(kA).root + "/etc.defaults");
  std::ofstream(version) << "majorversion=\"7\"\nbuildnumber=\"22167\"\n";
  EXPECT_EQ(check(none), 1803);
  std::ofstream(version) << "majorversion=\"7\"\nbuildnumber=\"22168\"\n";
  fs::remove_all(pkg);
  EXPECT_EQ(check(none), 1804);
  fs::create_directories(pkg);
  std::ofstream(pkg + "/enabled") << "";
  EXPECT_EQ(check(none), 0);

  Json::Value v;
  v["volume_path"] = "/volume1";
  CallResult vol = c_->Call(kA, "ULVO.Core.Storage.Volume", 1, "get", v, Auth::kAdmin, 30);
  ASSERT_TRUE(vol.success()) << vol.raw;
  const unsigned long long free_bytes =
      std::stoull(vol.data()["volume"]["size_free_byte"].asString());
  Json::Value p;
  p["repo_id"] = kRepoA;
  p["stor_migrate_size"] = static_cast<Json::UInt64>(free_bytes);
  EXPECT_EQ(check(p), 1801);
  p["stor_migrate_size"] = 1024;
  EXPECT_EQ(check(p), 0);
  p.removeMember("stor_migrate_size");
  EXPECT_EQ(check(p), -402);
  p["repo_id"] = "11111111-2222-4333-8444-555555555555";
  p["stor_migrate_size"] = 1;
  EXPECT_EQ(check(p), -500);
  fs::remove_all(pkg);
  std::ofstream(version) << saved;
}

// Disks of 4095 MiB, 4097 MiB and 2 TiB + 1 MiB: exported for B, the
// descriptor's capacities read whole (in bytes as exported, and in MiB
// units as other tools write them, taken out of an archive as the front
// does); then an archive whose disk members are as large as the disks
// (each VMDK image followed by a hole, the last member's size in base-256,
// members beyond 4 GiB into the file) imported on B in place. Each new
// disk's record, listing and file have the disk's virtual size and A's
// contents; every progress figure stays within 0..100 and ends at 100.
TEST_F(GuestOva, SizesOfFourGiBAndMoreReadWhole) {
  constexpr unsigned long long kMiB = 1048576ull;
  const std::vector<int> mib = {4095, 4097, 2 * 1024 * 1024 + 1};
  std::vector<std::string> disks;
  const std::string guest = MakeGuest(mib, 1, &disks);
  ASSERT_EQ(disks.size(), mib.size());

  // Every figure a task reports along the way, whole (-1 for a non-integer).
  std::set<long long> figures;
  auto wait = [&](int host, const std::string& task) {
    figures.clear();
    TaskWait w;
    w.polls = 3000;
    w.every_ms = 100;
    w.call_timeout = 180;
    w.fail_on_timeout = true;
    w.seen = [&](const Json::Value& d) {
      for (const char* k : {"progress", "convert_progress", "tar_progress"})
        if (d["data"].isObject() && d["data"].isMember(k))
          figures.insert(d["data"][k].isIntegral() ? d["data"][k].asLargestInt() : -1);
    };
    return WaitGuestTask(*c_, host, task, w);
  };
  auto check_figures = [&](const std::string& what) {
    EXPECT_TRUE(figures.count(100)) << what;
    for (long long f : figures) EXPECT_TRUE(f >= 0 && f <= 100) << what << " " << f;
  };

  Json::Value p;
  p["guest_id"] = guest;
  p["src_host_id"] = c_->host(kB).host_id;
  Json::Value st = wait(kA, StartTask(kA, "export", p));
  ASSERT_TRUE(st["success"].asBool()) << st;
  check_figures("export");
  const std::string ova = UploadedFile(kB, st["data"]["ova_path_task_id"].asString());
  ASSERT_FALSE(ova.empty()) << st;
  // The descriptor, the archive's first member.
  std::ifstream in(ova, std::ios::binary);
  std::string ovf(512, '\0');
  ASSERT_TRUE(in.read(ovf.data(), 512));
  ovf.resize(std::strtoull(ovf.substr(124, 11).c_str(), nullptr, 8));
  ASSERT_TRUE(in.read(ovf.data(), static_cast<std::streamsize>(ovf.size())));
  in.close();
  std::string ovf_mib = ovf;
  for (int m : mib) {
    const std::string from = "capacity=\"" + std::to_string(m * kMiB) + "\"";
    const size_t at = ovf_mib.find(from);
    ASSERT_NE(at, std::string::npos) << from << "\n" << ovf;
    ovf_mib.replace(at, from.size(), "capacity=\"" + std::to_string(m) + "\"");
  }
  const std::string unit = "capacityAllocationUnits=\"byte\"";
  for (size_t at; (at = ovf_mib.find(unit)) != std::string::npos;)
    ovf_mib.replace(at, unit.size(), "capacityAllocationUnits=\"byte * 2^20\"");

  // The padded archive on B: the MiB descriptor, then each disk as a sparse
  // VMDK image of A's disk in a member of the disk's virtual size.
  const std::string work = c_->host(kB).root + "/volume1/big";
  fs::create_directories(work);
  const std::string big = work + "/big.ova";
  std::vector<std::string> big_names;
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string head = TarHeader("big.ovf", ovf_mib.size()) + ovf_mib;
    head.resize((head.size() + 511) / 512 * 512, '\0');
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    off_t pos = static_cast<off_t>(head.size());
    for (size_t i = 0; i < mib.size(); ++i) {
      const std::string name = "big-disk" + std::to_string(i + 1) + ".vmdk";
      const std::string image = work + "/" + name;
      const unsigned long long size = mib[i] * kMiB;
      std::string out;
      EXPECT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-img", "convert", "-q", "-f", "qcow2", "-O", "vmdk",
                                DiskFile(kA, kRepoA, disks[i]), image},
                           &out),
                0)
          << out;
      EXPECT_LE(fs::file_size(image), size);
      const std::string h = TarHeader(name, size);
      EXPECT_EQ(pwrite(fd, h.data(), h.size(), pos), 512);
      EXPECT_TRUE(CopyDataAt(image, fd, pos + 512)) << image;
      fs::remove(image);
      pos += 512 + static_cast<off_t>(size);
      big_names.push_back(name);
    }
    EXPECT_EQ(ftruncate(fd, pos + 1024), 0);
    close(fd);
  }

  // The descriptors: the exported text, and the padded archive's one taken
  // out by B as the front does.
  Json::Value parsed[2];
  EXPECT_EQ(UlvoQXC::Ovf::OvfParseText(ovf, parsed[0]), 0);
  c_->RunInJson(
      kB,
      [&] {
        const std::string dir = work + "/ovf";
        Json::Value out;
        std::vector<UlvoQXC::Ova::DirEntry> entries;
        if (mkdir(dir.c_str(), 0700) != 0 || UlvoQXC::Ova::ExtractDescriptors(big, dir) != 0 ||
            !UlvoQXC::Ova::DescriptorEntries(dir, entries) || entries.size() != 1 ||
            UlvoQXC::Ovf::OvfParser(dir + "/" + entries[0].name, out) != 0)
          return Json::Value();
        return out;
      },
      &parsed[1]);
  for (const auto& d : parsed) {
    ASSERT_EQ(d["vdisk_struct"].size(), mib.size()) << d;
    for (size_t i = 0; i < mib.size(); ++i) {
      const Json::Value& e = d["vdisk_struct"][static_cast<int>(i)];
      EXPECT_TRUE(e["vdisk_size"].isUInt64()) << e;
      EXPECT_EQ(e["vdisk_size"].asUInt64(), mib[i] * kMiB) << e;
    }
  }

  const std::set<std::string> before = TmpEntries(kB);
  st = wait(kB, StartTask(kB, "import", ImportParams(Register(kB, big), big_names, mib)));
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_EQ(st["data"]["progress"].asInt(), 100);
  check_figures("import");
  EXPECT_EQ(TmpEntries(kB), before);  // in place, no extraction folder
  const std::string imported = st["data"]["guest_id"].asString();
  const Json::Value got = st["data"]["vdisks"];
  ASSERT_EQ(got.size(), mib.size());
  CallResult r =
      c_->Call(kB, "ULVO.QXC.VDisk", 1, "list", GuestIdParam(imported), Auth::kAdmin, 60);
  ASSERT_TRUE(r.success()) << r.raw;
  for (size_t i = 0; i < mib.size(); ++i) {
    const std::string d = got[static_cast<int>(i)].asString();
    const unsigned long long want = mib[i] * kMiB;
    EXPECT_EQ(GetRecord(*c_, kB, DB::DashCate::vDisk, d)["size"].asUInt64(), want) << mib[i];
    unsigned long long listed = 0;
    for (const auto& e : r.data()["vdisks"])
      if (e["vdisk_id"].asString() == d) listed = e["total_size"].asUInt64();
    EXPECT_EQ(listed, want) << mib[i];
    EXPECT_EQ(ImageVirtualSize(*c_, kB, DiskFile(kB, kRepoB, d)), want) << mib[i];
    EXPECT_TRUE(SameDisks(DiskFile(kA, kRepoA, disks[i]), DiskFile(kB, kRepoB, d))) << mib[i];
  }
  // Both guests go, leaving the volumes as the other tests expect them.
  EXPECT_TRUE(G(kB, "delete", GuestIdParam(imported)).success());
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(guest)).success());
  fs::remove_all(work);
  fs::remove(ova);
}

}  // namespace
