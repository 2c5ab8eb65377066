// The OVF descriptor reader: the keys an import needs from descriptors of
// several spellings, and descriptors it must refuse (document types,
// entities, disks without a file, links).
#include "guestlib/front/ovf_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds a whole descriptor around one disk. `disk_attrs` lands in the attribute list of the Disk
// tag and `items` inside VirtualHardwareSection, so both must already be XML that fits there.
// `prolog` goes between the XML declaration and the root element, where a document type
// declaration has to stand.
std::string Envelope(const std::string& disk_attrs, const std::string& items,
                     const std::string& prolog = "") {
  // XML allows the declaration only at the very start of the text, so not even a line break may
  // come before it.
  return R"(<?xml version="1.0"?>)" + prolog +
         R"(<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1"
 xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
 xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
 <References><File ovf:id="f1" ovf:href="web-disk1.vmdk"/></References>
 <DiskSection><Info>d</Info><Disk ovf:diskId="d1" ovf:fileRef="f1" )" +
         disk_attrs + R"(/></DiskSection>
 <VirtualSystem ovf:id="web"><Info>v</Info>
  <VirtualHardwareSection><Info>h</Info>)" +
         items + R"(</VirtualHardwareSection>
 </VirtualSystem></Envelope>)";
}

// The memory Item counts in units of 2^30 bytes, so its quantity 2 has to come out as 2048 MiB.
// The network card has no Connection, which leaves its ElementName "nic0" as the card's name.
const char kItems[] =
    "<Item><rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>4</rasd:VirtualQuantity>"
    "</Item><Item><rasd:AllocationUnits>byte * 2^30</rasd:AllocationUnits>"
    "<rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>2</rasd:VirtualQuantity></Item>"
    "<Item><rasd:ElementName>nic0</rasd:ElementName><rasd:ResourceType>10</rasd:ResourceType>"
    "</Item>";

TEST(OvfParser, ReadsSizesInTheirUnits) {
  // Without a units attribute the number counts plain bytes. The other two give 20 * 2^30 =
  // 21474836480 and 64 * 2^20 = 67108864 bytes, so "MB" means 2^20 here, not 10^6.
  struct Case {
    std::string disk;
    long long bytes;
  } cases[] = {
      {R"(ovf:capacity="1073741824")", 1ll << 30},
      {R"(ovf:capacity="20" ovf:capacityAllocationUnits="byte * 2^30")", 20ll << 30},
      {R"(ovf:capacity="64" ovf:capacityAllocationUnits="MB")", 64ll << 20},
  };
  for (const auto& k : cases) {
    Json::Value out;
    ASSERT_EQ(UlvoQXC::Ovf::OvfParseText(Envelope(k.disk, kItems), out), 0) << k.disk;
    EXPECT_EQ(out["name"].asString(), "web");  // no Name: the ovf:id
    EXPECT_EQ(out["vcpu_num"].asInt(), 4);
    EXPECT_EQ(out["vram_size"].asInt(), 2048);
    ASSERT_EQ(out["vdisk_struct"].size(), 1u);
    EXPECT_EQ(out["vdisk_struct"][0]["file_name"].asString(), "web-disk1.vmdk");
    // Read as 64 bits because 21474836480 does not fit a 32-bit int.
    EXPECT_EQ(out["vdisk_struct"][0]["vdisk_size"].asInt64(), k.bytes) << k.disk;
    ASSERT_EQ(out["vnics"].size(), 1u);
    EXPECT_EQ(out["vnics"][0]["name"].asString(), "nic0");
  }
}

TEST(OvfParser, RefusesWhatAnImportCannotUse) {
  const std::string disk = R"(ovf:capacity="1")";
  // The overflow case asks for 9999999999 * 2^40, about 1.1 * 10^22 bytes, above the signed 64-bit
  // limit of about 9.2 * 10^18. "<Envelope/>" is well-formed XML but has no VirtualSystem.
  const std::string cases[] = {
      // A document type (entities could expand or reach files).
      Envelope(disk, kItems,
               R"(<!DOCTYPE Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"),
      // A disk naming no file of References.
      Envelope(R"(ovf:fileRef="none" ovf:capacity="1")", kItems),
      // A capacity that is no number, and one that overflows.
      Envelope(R"(ovf:capacity="-5")", kItems),
      Envelope(R"(ovf:capacity="9999999999" ovf:capacityAllocationUnits="byte * 2^40")", kItems),
      "<Envelope/>",
      "not xml",
      "",
  };
  for (const auto& text : cases) {
    Json::Value out;
    EXPECT_LT(UlvoQXC::Ovf::OvfParseText(text, out), 0) << text;
    EXPECT_TRUE(out.isNull()) << text;
  }
}

TEST(OvfParser, ReadsFilesButNoLinks) {
  char tmpl[] = "/tmp/ovf_parser_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // parser opens the file.
  std::ofstream(dir + "/a.ovf") << Envelope(R"(ovf:capacity="1")", kItems);
  // The link leads to a descriptor that is accepted under its own name, so its refusal comes from
  // being a link and not from the content.
  fs::create_symlink(dir + "/a.ovf", dir + "/l.ovf");
  Json::Value out;
  EXPECT_EQ(UlvoQXC::Ovf::OvfParser(dir + "/a.ovf", out), 0);
  Json::Value none;
  EXPECT_LT(UlvoQXC::Ovf::OvfParser(dir + "/l.ovf", none), 0);
  EXPECT_LT(UlvoQXC::Ovf::OvfParser(dir + "/missing.ovf", none), 0);
  fs::remove_all(dir);
}

}  // namespace
