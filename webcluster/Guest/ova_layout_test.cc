// Disk member headers and archive listings of OVA files, checked against
// GNU tar itself: an archive built here lists and extracts with it.
#include "Guest/ova_layout.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "guestlib/front/ova.h"

namespace {

using namespace UlvoQXCWebAPI::ova;
namespace fs = std::filesystem;

// Runs `cmd` through popen and returns what it wrote to standard output; standard error is not
// captured. `rc` gets the exit status, or -1 when the command could not be started or did not exit
// normally, for example when a signal ended it.
std::string Shell(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(OvaLayout, SizeFieldOctalUpToLimitThenBase256) {
  char f[12];
  // 8589934591 is 8^11 - 1, the largest value eleven octal digits hold, so one more byte forces
  // the binary form.
  ASSERT_TRUE(EncodeSize(8589934591ull, f));
  EXPECT_EQ(std::string(f, 11), "77777777777");
  EXPECT_EQ(f[11], '\0');
  ASSERT_TRUE(EncodeSize(8589934592ull, f));
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x80);
  unsigned long long back = 0;
  // Bytes 1 to 11 are read as one big-endian number, leaving out the 0x80 marker. For 8589934592,
  // which is 2^33, only f[7] is non-zero and holds 2.
  for (int i = 1; i < 12; ++i) back = (back << 8) | static_cast<unsigned char>(f[i]);
  EXPECT_EQ(back, 8589934592ull);
  ASSERT_TRUE(EncodeSize(0, f));
  EXPECT_EQ(std::string(f, 11), "00000000000");
}

TEST(OvaLayout, HeaderFieldsAndChecksum) {
  unsigned char h[512];
  // A non-zero fill makes unwritten bytes visible: a field that the builder skipped would still
  // read 0xAA.
  std::memset(h, 0xAA, sizeof(h));
  ASSERT_TRUE(BuildDiskHeader("vm-disk1.vmdk", 1536, 1700000000, h));
  const char* c = reinterpret_cast<const char*>(h);
  EXPECT_STREQ(c, "vm-disk1.vmdk");
  // The explicit length 8 keeps the NUL inside the compared string; without it the comparison
  // would stop after seven digits.
  EXPECT_EQ(std::string(c + 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(std::string(c + 108, 8), std::string("0000000\0", 8));
  // 1536 is 3 * 512, which is 3000 in octal, padded with zeros to eleven digits.
  EXPECT_EQ(std::string(c + 124, 12), std::string("00000003000\0", 12));
  EXPECT_EQ(std::string(c + 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(std::string(c + 263, 2), std::string(" \0", 2));
  EXPECT_STREQ(c + 265, "Quennet");
  EXPECT_STREQ(c + 297, "Quennet");
  EXPECT_EQ(h[156], 0);
  // The checksum field ends with a NUL and then a space, behind six octal digits, which is why the
  // sum is parsed from six characters below.
  EXPECT_EQ(h[154], 0);
  EXPECT_EQ(h[155], ' ');
  // Bytes 500..511 are left alone.
  for (int i = 500; i < 512; ++i) EXPECT_EQ(h[i], 0xAA);
  // The checksum equals the sum of the final block (500..511 zero) with
  // eight spaces in its field.
  std::memset(h + 500, 0, 12);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  EXPECT_EQ(std::strtoul(std::string(c + 148, 6).c_str(), nullptr, 8), sum);
  // The name field has 100 bytes and one is kept for the closing NUL, so 99 characters pass and
  // 100 fail.
  EXPECT_FALSE(BuildDiskHeader(std::string(100, 'a'), 1, 0, h));
  EXPECT_TRUE(BuildDiskHeader(std::string(99, 'a'), 1, 0, h));
  EXPECT_FALSE(BuildDiskHeader("", 1, 0, h));
}

TEST(OvaLayout, FirstHeaderPosition) {
  // One header block plus the data rounded up: 1 and 512 bytes both take one data block (512 +
  // 512), while 513 takes two (512 + 1024).
  EXPECT_EQ(FirstHeaderPos(1), 1024u);
  EXPECT_EQ(FirstHeaderPos(512), 1024u);
  EXPECT_EQ(FirstHeaderPos(513), 1536u);
}

TEST(OvaLayout, ListingParsesNamesWithSpacesAndFailsOnForeignLines) {
  std::vector<TarMember> m;
  ASSERT_TRUE(ParseListing(
      "-rw-r--r-- Quennet/Quennet 700 2026-01-02 03:04 my vm.ovf\n"
      "-rw-r--r-- Quennet/Quennet 1024 2026-01-02 03:04 my vm-disk1.vmdk\n"
      "-rw-r--r-- Quennet/Quennet 5 2026-01-02 03:04 b\n",
      m));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].offset, 512u);
  // The 700 bytes of the first member occupy 1024, and the second member's own header adds 512, so
  // its data starts at 2048.
  EXPECT_EQ(m[1].offset, 512u + 1024 + 512);
  EXPECT_EQ(m[1].name, "my vm-disk1.vmdk");
  EXPECT_EQ(m[2].offset, m[1].offset + 1024 + 512);
  EXPECT_EQ(FindTarMember(m, "b"), 2);
  EXPECT_EQ(FindTarMember(m, "c"), -1);
  // A line that does not match names no size; a size past 64 bits is named.
  std::string bad, bad_size;
  EXPECT_FALSE(ParseListing("garbage line\n", m, &bad, &bad_size));
  EXPECT_EQ(bad, "garbage line");
  EXPECT_EQ(bad_size, "");
  // A failed parse leaves the vector empty, although it still held three members from the call
  // above.
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(ParseListing("-rw-r--r-- a/b 99999999999999999999999 2026-01-02 03:04 x\n", m,
                            &bad, &bad_size));
  EXPECT_EQ(bad_size, "99999999999999999999999");
}

TEST(OvaLayout, SafeNames) {
  using UlvoQXC::Ovf::OvfDiskMemberName;
  using UlvoQXC::Ovf::OvfDiskTemplateNameGenerator;
  using UlvoQXC::Ovf::OvfVmNameTruncate;
  EXPECT_EQ(OvfVmNameTruncate("../../etc/x"), "etcx");
  EXPECT_EQ(OvfVmNameTruncate(std::string("a\0b", 3)), "ab");
  // Nothing usable remains of a name made of dots, so a fixed fallback name is returned.
  EXPECT_EQ(OvfVmNameTruncate("..."), "guest");
  EXPECT_EQ(OvfVmNameTruncate(std::string(300, 'x')).size(), 80u);
  // A cut never splits a UTF-8 sequence.
  std::string u(79, 'x');
  // The text is 83 bytes long. A cut at byte 80 would keep the lead byte 0xC3 without its
  // continuation, so the result goes back to 79 bytes.
  u += "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(OvfVmNameTruncate(u), std::string(79, 'x'));
  EXPECT_LE(OvfDiskMemberName(std::string(300, 'x'), 999).size(), 99u);
  // The result is a printf-style template for the disk number, so a percent sign from the guest
  // name is doubled to stay literal.
  EXPECT_EQ(OvfDiskTemplateNameGenerator("a%s"), "a%%s-disk%d.vmdk");
  EXPECT_TRUE(IsBareName("d.vmdk"));
  EXPECT_FALSE(IsBareName("../d.vmdk"));
  EXPECT_FALSE(IsBareName(".."));
  EXPECT_FALSE(IsBareName("a/b.vmdk"));
}

// A member header built here, followed by its data and the end blocks, is
// read back by GNU tar: listing (so the in-place reader finds the data at
// header + 512) and extraction with identical content.
TEST(OvaLayout, GnuTarReadsBuiltMembers) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/ovalayoutXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string archive = dir + "/a.ova";
  std::string data(1536, '\0');
  // 1536 bytes are exactly three blocks, so the image needs no padding. Multiplying by 7 runs
  // through all 256 byte values, NUL included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tar reads it.
    std::ofstream(dir + "/x y.ovf") << "<Envelope/>\n";
    int rc = 0;
    Shell("cd " + dir + " && touch a.ova && /bin/tar rf a.ova --owner=Quennet:0 --group=Quennet:0 'x y.ovf'",
        &rc);
    ASSERT_EQ(rc, 0);
  }
  unsigned long long pos = FirstHeaderPos(fs::file_size(dir + "/x y.ovf"));
  {
    // Opening for both reading and writing keeps the existing archive; output mode alone would
    // truncate the descriptor away.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pos + 512));
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    unsigned char h[500];
    ASSERT_TRUE(BuildDiskHeader("x y-disk1.vmdk", data.size(), 1700000000, h));
    f.seekp(static_cast<std::streamoff>(pos));
    // Only 500 bytes are written. The last 12 of the block stay zero from the end filling tar left
    // there, as the checksum assumes.
    f.write(reinterpret_cast<const char*>(h), 500);
    f.seekp(0, std::ios::end);
    const std::string zeros(1024, '\0');
    f.write(zeros.data(), 1024);
  }
  int rc = 0;
  std::string listing = Shell("/bin/tar tvf " + archive, &rc);
  ASSERT_EQ(rc, 0) << listing;
  std::vector<TarMember> m;
  ASSERT_TRUE(ParseListing(listing, m)) << listing;
  int i = FindTarMember(m, "x y-disk1.vmdk");
  // The descriptor is member 0 and the disk member 1; this stops the test before m[1] is read from
  // a shorter list.
  ASSERT_EQ(i, 1) << listing;
  EXPECT_EQ(m[1].offset, pos + 512);
  EXPECT_EQ(m[1].size, data.size());
  fs::create_directory(dir + "/out");
  Shell("/bin/tar xf " + archive + " -C " + dir + "/out", &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream in(dir + "/out/x y-disk1.vmdk", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);
  fs::remove_all(dir);
}

}  // namespace
