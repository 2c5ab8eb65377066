// Users' disk images made by the real qemu-img (and a few by hand): which
// are taken and which refused, and the converter's own rights (runs as
// root: it changes ids).
#include "qxc/storage/image_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using UlvoQXC::CheckUserImage;
using UlvoQXC::UserImageFormats;

const char* kQemuImg = "/usr/bin/qemu-img";

class ImageProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/image_probe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;  // 0700: nothing in it is reachable by path for others
    setenv("TALVENOR_ROOT", dir_.c_str(), 1);
    // A root-only secret, as a host credential would be.
    fs::create_directories(dir_ + "/etc/talvenor");
    secret_ = dir_ + "/etc/talvenor/cluster.key";
    std::ofstream(secret_) << std::string(4096, 'K');
    chmod(secret_.c_str(), 0600);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static bool Run(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    return std::system((cmd + ">/dev/null 2>&1").c_str()) == 0;
  }
  static std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string Make(const std::string& name, const std::vector<std::string>& args) {
    std::string p = dir_ + "/" + name;
    std::vector<std::string> argv = {kQemuImg, "create", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : argv)
      if (a == "@") a = p;
    EXPECT_TRUE(Run(argv)) << name;
    return p;
  }
  // CheckUserImage of the whole file: its rc and format.
  static int Check(const std::string& path, std::string& format,
                   const std::vector<std::string>& allowed = UserImageFormats()) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    Json::Value info;
    std::string why;
    int rc = CheckUserImage(fd, 0, 0, allowed, format, info, why);
    close(fd);
    return rc;
  }

  static std::string dir_, secret_;
};
std::string ImageProbe::dir_, ImageProbe::secret_;

std::string Descriptor(const std::string& extent) {
  return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
         "createType=\"monolithicFlat\"\nRW 8 FLAT \"" +
         extent + "\" 0\n";
}

TEST_F(ImageProbe, TakesPlainImagesAndRefusesThoseNamingOtherFiles) {
  Make("base.qcow2", {"-f", "qcow2", "@", "1M"});
  Make("base.vmdk", {"-f", "vmdk", "@", "1M"});
  // A sparse VMDK whose capacity is 0: qemu would take the extents of its
  // embedded descriptor, here the secret.
  std::string sparse = Make("zero.vmdk", {"-f", "vmdk", "@", "1M"});
  {
    std::fstream f(sparse, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.write("\0\0\0\0\0\0\0\0", 8);
    f.seekp(512);
    std::string d = Descriptor(secret_);
    f.write(d.c_str(), static_cast<std::streamsize>(d.size() + 1));
  }
  struct Case {
    std::string name, file, format;  // format "" = refused
  } cases[] = {
      {"raw", Make("a.raw", {"-f", "raw", "@", "1M"}), "raw"},
      {"qcow2", Make("a.qcow2", {"-f", "qcow2", "@", "1M"}), "qcow2"},
      {"qcow2 over 4 GiB", Make("big.qcow2", {"-f", "qcow2", "@", "5G"}), "qcow2"},
      {"vmdk sparse", Make("a.vmdk", {"-f", "vmdk", "@", "1M"}), "vmdk"},
      {"vmdk stream", Make("s.vmdk", {"-f", "vmdk", "-o", "subformat=streamOptimized", "@", "1M"}),
       "vmdk"},
      {"vhd", Make("a.vhd", {"-f", "vpc", "@", "1M"}), "vpc"},
      {"vhd fixed", Make("f.vhd", {"-f", "vpc", "-o", "subformat=fixed", "@", "1M"}), "vpc"},
      {"vhdx", Make("a.vhdx", {"-f", "vhdx", "@", "1M"}), "vhdx"},
      {"vdi", Make("a.vdi", {"-f", "vdi", "@", "1M"}), "vdi"},
      {"qcow2 backing",
       Make("b.qcow2", {"-f", "qcow2", "-b", dir_ + "/base.qcow2", "-F", "qcow2", "@"}), ""},
      {"qcow2 backing raw secret",
       Make("k.qcow2", {"-f", "qcow2", "-b", secret_, "-F", "raw", "@"}), ""},
      {"qcow2 data file", Make("d.qcow2", {"-f", "qcow2", "-o", "data_file=d.raw", "@", "1M"}), ""},
      {"vmdk parent", Make("p.vmdk", {"-f", "vmdk", "-b", dir_ + "/base.vmdk", "-F", "vmdk", "@"}),
       ""},
      {"vmdk descriptor absolute", Write("abs.vmdk", Descriptor(secret_)), ""},
      {"vmdk descriptor relative", Write("rel.vmdk", Descriptor("etc/talvenor/cluster.key")), ""},
      {"vmdk descriptor commented",
       Write("com.vmdk", "# x\n\nversion=1\nRW 8 FLAT \"" + secret_ + "\" 0\n"), ""},
      {"vmdk capacity 0", sparse, ""},
      {"qed", Make("a.qed", {"-f", "qed", "@", "1M"}), ""},
  };
  for (const auto& c : cases) {
    std::string format;
    int rc = Check(c.file, format);
    if (c.format.empty()) {
      EXPECT_EQ(rc, -EINVAL) << c.name << " " << format;
    } else {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_EQ(format, c.format) << c.name;
    }
  }
  // A format not in the caller's list.
  std::string format;
  EXPECT_EQ(Check(dir_ + "/a.qcow2", format, {"vmdk"}), -EINVAL);
  EXPECT_EQ(Check(dir_ + "/a.vmdk", format, {"vmdk"}), 0);
}

// A stream-optimised VMDK inside a larger file is checked at its byte range.
TEST_F(ImageProbe, ChecksAByteRange) {
  std::string vmdk = Make("r.vmdk", {"-f", "vmdk", "-o", "subformat=streamOptimized", "@", "1M"});
  std::ifstream in(vmdk, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string outer = Write("outer.bin", std::string(1024, 'x') + bytes + std::string(512, '\0'));
  std::string desc = Write("outer2.bin", std::string(1024, 'x') + Descriptor(secret_));
  int fd = open(outer.c_str(), O_RDONLY | O_CLOEXEC);
  int fd2 = open(desc.c_str(), O_RDONLY | O_CLOEXEC);
  std::string format, why;
  Json::Value info;
  EXPECT_EQ(CheckUserImage(fd, 1024, bytes.size(), {"vmdk"}, format, info, why), 0) << why;
  EXPECT_EQ(info["virtual-size"].asUInt64(), 1u << 20);
  EXPECT_EQ(CheckUserImage(fd, 0, 1024, {"vmdk"}, format, info, why), -EINVAL);
  EXPECT_EQ(CheckUserImage(fd2, 1024, 200, {"vmdk"}, format, info, why), -EINVAL);
  close(fd);
  close(fd2);
}

// Even without the checks, the converter cannot read a file of root's that
// an image names: a descriptor naming the secret gives an error and no
// secret byte reaches the output.
TEST_F(ImageProbe, ConverterCannotReadRootOnlyFiles) {
  uid_t uid;
  gid_t gid;
  ASSERT_EQ(UlvoQXC::ConverterAccount(uid, gid), 0);
  std::string src = Write("evil.vmdk", Descriptor(secret_));
  chmod(src.c_str(), 0644);
  std::string dst = dir_ + "/evil.out";
  ASSERT_TRUE(Run({kQemuImg, "create", "-q", "-f", "raw", dst, "4096"}));
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(dst.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(fchown(out, uid, gid), 0);
  std::string text;
  int rc = UlvoQXC::RunConverter({kQemuImg, "convert", "-n", "-f", "vmdk", "/dev/fd/3", "-O",
                                  "raw", "/dev/fd/4"},
                                 {in, out}, uid, gid, &text);
  EXPECT_NE(rc, 0) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  close(in);
  close(out);
  std::ifstream f(dst, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.find('K'), std::string::npos);
  // And as root it would have: the case the converter's ids guard against.
  // Root is refused as the converter's user.
  EXPECT_LT(UlvoQXC::RunConverter({kQemuImg, "--version"}, {}, 0, 0, nullptr), 0);
}

// A file of root's, not readable by others, is lent to the converter for
// the run and given back with its owner and mode.
TEST_F(ImageProbe, LendsRootFilesForTheRunOnly) {
  std::string src = Make("lend.qcow2", {"-f", "qcow2", "@", "1M"});
  ASSERT_TRUE(Run({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 64k", src}));
  chmod(src.c_str(), 0600);
  std::string dst = Make("lend.out", {"-f", "raw", "@", "1M"});
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(dst.c_str(), O_RDWR | O_CLOEXEC);
  UlvoQXC::ConverterReader reader;
  ASSERT_EQ(reader.Prepare(in), 0);
  EXPECT_NE(reader.uid(), 0u);
  ASSERT_EQ(fchown(out, reader.uid(), reader.gid()), 0);
  std::string text;
  EXPECT_EQ(UlvoQXC::RunConverter({kQemuImg, "convert", "-n",
                                   UlvoQXC::ImageSourceName("qcow2", 3, 0, 0), "-O", "raw",
                                   "/dev/fd/4"},
                                  {in, out}, reader.uid(), reader.gid(), &text),
            0)
      << text;
  reader.Restore();
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(in);
  close(out);
  std::ifstream f(dst, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.substr(0, 65536), std::string(65536, '\x5a'));
}

// A converter run is bounded: one that spins past its processor time is
// ended by SIGXCPU, one that sleeps past its wall time is killed with its
// whole process group (-ETIMEDOUT), one that reserves past its address
// space gets no memory. Each comes back at once, with no process left.
TEST_F(ImageProbe, ConverterRunsAreBounded) {
  uid_t uid;
  gid_t gid;
  ASSERT_EQ(UlvoQXC::ConverterAccount(uid, gid), 0);
  UlvoQXC::ConverterLimits tight;
  tight.cpu_seconds = 1;
  tight.wall_seconds = 2;
  tight.memory_bytes = 256ull << 20;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int rc;            // exact
    int wall_seconds;  // the processor and memory bounds must act well within it
  } cases[] = {
      {"spins", {"/bin/sh", "-c", "while :; do :; done"}, 128 + SIGXCPU, 30},
      {"sleeps with a child", {"/bin/sh", "-c", "sleep 30 & sleep 30; wait"}, -ETIMEDOUT, 2},
      {"reserves 1 GiB",
       {"/usr/bin/python3", "-c", "b = bytearray(1 << 30); print('got it')"},
       1, 30},
  };
  for (const auto& c : cases) {
    std::string text;
    UlvoQXC::ConverterLimits limits = tight;
    limits.wall_seconds = c.wall_seconds;
    auto start = std::chrono::steady_clock::now();
    int rc = UlvoQXC::RunConverter(c.argv, {}, uid, gid, &text, limits);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.rc) << c.what << ": " << text;
    EXPECT_LT(took, std::chrono::seconds(c.wall_seconds + 4)) << c.what;
    EXPECT_EQ(text.find("got it"), std::string::npos) << c.what;
  }
  // Nothing of the sleeping run is left behind.
  EXPECT_NE(std::system("pgrep -u tvconvert -f 'sleep 30' >/dev/null"), 0);
  // A real probe within the same bounds passes.
  std::string img = Make("bounded.qcow2", {"-f", "qcow2", "@", "1M"});
  int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  UlvoQXC::ConverterLimits probe = tight;
  probe.wall_seconds = 30;
  EXPECT_EQ(UlvoQXC::RunConverter({kQemuImg, "info", "/dev/fd/3"}, {fd}, uid, gid, &text, probe),
            0)
      << text;
  close(fd);
}

// A probe takes its time bound from the host's settings: a tiny one stops
// a qemu-img that would not end, and the image is refused as unreadable.
TEST_F(ImageProbe, ProbeTimeFromSettingsStopsAStuckConverter) {
  const std::string conf = dir_ + "/etc/talvenor/host.conf";
  const std::string fake = dir_ + "/stuck-qemu-img";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 60\n";
  chmod(fake.c_str(), 0755);
  chmod(dir_.c_str(), 0711);  // the converter account reaches the fake program
  std::ofstream(conf) << "qemu_img_bin=" << fake << "\nconverter_probe_seconds=1\n";
  std::string img = Make("stuck.raw", {"-f", "raw", "@", "1M"});
  chmod(img.c_str(), 0644);
  int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
  std::string format, why;
  Json::Value info;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CheckUserImage(fd, 0, 0, UserImageFormats(), format, info, why), -EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(fd);
  EXPECT_EQ(UlvoQXC::ConverterLimitsFor(false).wall_seconds, 1ul);
  EXPECT_EQ(UlvoQXC::ConverterLimitsFor(true).wall_seconds, 6ul * 3600);
  fs::remove(conf);
  chmod(dir_.c_str(), 0700);
}

// The converter account is nobody else's: the front's worker account or
// the QEMU account named as converter_user is refused.
TEST_F(ImageProbe, ConverterAccountIsItsOwn) {
  const std::string conf = dir_ + "/etc/talvenor/host.conf";
  uid_t uid;
  gid_t gid;
  ASSERT_EQ(UlvoQXC::ConverterAccount(uid, gid), 0);
  EXPECT_NE(uid, 65534u);  // not nobody, the workers' account
  for (const char* who : {"nobody", "libvirt-qemu"}) {
    std::ofstream(conf) << "converter_user=" << who << "\n";
    EXPECT_EQ(UlvoQXC::ConverterAccount(uid, gid), -EACCES) << who;
  }
  // A worker account of its own lets nobody be the converter again.
  std::ofstream(conf) << "converter_user=nobody\nworker_user=tvconvert\n";
  EXPECT_EQ(UlvoQXC::ConverterAccount(uid, gid), 0);
  fs::remove(conf);
}

// A user's image opens once, beneath its volume (or the host root), with no
// link anywhere on the way; what that descriptor reads stays the file it
// opened even when a link is swapped in afterwards.
TEST_F(ImageProbe, UserImagesOpenBeneathTheirVolumeWithoutLinks) {
  const std::string vol = dir_ + "/volume1";
  fs::create_directories(vol + "/share/sub");
  fs::create_directories(vol + "/@admin");
  std::ofstream(vol + "/share/sub/disk.raw") << "user bytes";
  std::ofstream(vol + "/@admin/disk.raw") << "admin only";
  fs::create_directory_symlink(vol + "/@admin", vol + "/share/link");
  fs::create_symlink(vol + "/@admin/disk.raw", vol + "/share/file.raw");
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {
      {vol + "/share/sub/disk.raw", true},
      {vol + "/share/link/disk.raw", false},
      {vol + "/share/file.raw", false},
      {vol + "/share/sub/../link/disk.raw", false},
      {vol + "/share/sub", false},  // no regular file
      {"/etc/passwd", false},       // outside the host root
      {"share/sub/disk.raw", false},
  };
  for (const auto& c : cases) {
    int fd = UlvoQXC::OpenUserImage(c.path);
    EXPECT_EQ(fd >= 0, c.opens) << c.path << " " << fd;
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(UlvoQXC::OpenUserImage(vol + "/share/link/disk.raw"), -ELOOP);
  // Opened, then its folder swapped for a link: the descriptor and its
  // /proc name still read the user's file.
  int fd = UlvoQXC::OpenUserImage(vol + "/share/sub/disk.raw");
  ASSERT_GE(fd, 0);
  fs::rename(vol + "/share/sub", vol + "/share/old");
  fs::create_directory_symlink(vol + "/@admin", vol + "/share/sub");
  int again = UlvoQXC::OpenUserImage("/proc/" + std::to_string(getpid()) + "/fd/" +
                                     std::to_string(fd));
  ASSERT_GE(again, 0);
  char buf[16] = {};
  EXPECT_EQ(pread(again, buf, sizeof(buf), 0), 10);
  EXPECT_EQ(std::string(buf), "user bytes");
  EXPECT_LT(UlvoQXC::OpenUserImage(vol + "/share/sub/disk.raw"), 0);
  close(again);
  close(fd);
  fs::remove_all(vol);
}

}  // namespace
