/*
 * Checks the life of a generation from three sides: the verdict on a domain, the round trip
 * through domain XML, and the renewal in the guest's record. The first two work on plain values
 * and strings and need no store. The last runs on the etcd fixture, storing a guest record first
 * and then reading back through GuestInstanceRecordGet what GuestGenerationRenew wrote, so the two
 * calls are checked against each other.
 */
#include "qxc/guest/guest_generation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qxc/store/dashboard.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

// The host every case is judged from; kOther stands for whichever other host the record names.
constexpr char kSelf[] = "11111111-1111-4111-8111-111111111111";
constexpr char kOther[] = "22222222-2222-4222-8222-222222222222";

// Which active domain of a guest is its current instance, which a
// migration landing here keeps, and which is a leftover.
TEST(GuestGeneration, JudgesADomainByItsRecordsHostAndGeneration) {
  struct Case {
    const char* what;
    GuestInstanceRecord rec;
    std::string domain_gen;
    DomainVerdict want;
  };
  // The short generations are only compared for equality here, so they need not be 32 digits. The
  // pair with aa01 and cc01 on a landing migration shows that a differing generation does not make
  // such a domain stale: the destination is checked first.
  const Case cases[] = {
      {"the record's instance here", {kSelf, "aa01", ""}, "aa01", DomainVerdict::kCurrent},
      {"an earlier instance here", {kSelf, "aa02", ""}, "aa01", DomainVerdict::kStale},
      {"a domain without generation, record with", {kSelf, "aa02", ""}, "", DomainVerdict::kStale},
      {"a domain with generation, record without", {kSelf, "", ""}, "aa01", DomainVerdict::kStale},
      {"neither has one (started before generations)", {kSelf, "", ""}, "",
       DomainVerdict::kCurrent},
      {"the source of a migration under way", {kSelf, "aa01", kOther}, "aa01",
       DomainVerdict::kCurrent},
      {"the record names another host", {kOther, "aa01", ""}, "aa01", DomainVerdict::kStale},
      {"another host, newer generation (the guest moved on)", {kOther, "bb01", ""}, "aa01",
       DomainVerdict::kStale},
      {"a migration lands here", {kOther, "aa01", kSelf}, "aa01", DomainVerdict::kSpare},
      {"a migration lands here, renewed generation", {kOther, "aa01", kSelf}, "cc01",
       DomainVerdict::kSpare},
      {"a migration goes to a third host", {kOther, "aa01", "33333333-3333-4333-8333-333333333333"},
       "aa01", DomainVerdict::kStale},
      {"no host recorded yet", {"", "", ""}, "aa01", DomainVerdict::kSpare},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuestDomainJudge(c.rec, kSelf, c.domain_gen), c.want) << c.what;
}

TEST(GuestGeneration, IsReadBackFromTheDomainAsDefinedAndAsTheDaemonShowsIt) {
  const std::string gen = GuestGenerationNew();
  ASSERT_EQ(gen.size(), 32u);
  // Two draws must differ, or a leftover domain could pass for the current instance.
  EXPECT_NE(GuestGenerationNew(), gen);
  const std::string defined = "<domain type='kvm'>\n  <name>x</name>\n" +
                              GuestGenerationMetadataXml(gen) + "  <devices/>\n</domain>\n";
  EXPECT_EQ(GuestGenerationOfXml(defined), gen);
  // The daemon's own rendering: double quotes, its prefix, other metadata
  // of other namespaces around it.
  const std::string shown =
      "<domain type=\"kvm\" id=\"3\">\n  <metadata>\n    <other:x xmlns:other=\"urn:x\" "
      "generation=\"ffff\"/>\n    <tvinst:instance xmlns:tvinst=\"" +
      std::string(kGuestGenNamespace) + "\" generation=\"" + gen +
      "\"/>\n  </metadata>\n</domain>";
  // The decoy value ffff is valid hex and comes first in the text, so a search for the first
  // generation attribute would return it; only the lookup by namespace gets to gen.
  EXPECT_EQ(GuestGenerationOfXml(shown), gen);
  // Without the namespace in the text, these two go through the fallback on the bare element, once
  // with each kind of quote.
  EXPECT_EQ(GuestGenerationOfXml("<instance generation=\"" + gen + "\"/>"), gen);
  EXPECT_EQ(GuestGenerationOfXml(GuestGenerationElement(gen)), gen);
  // Nothing of ours, or a value that is no generation.
  for (const std::string& bad :
       {std::string("<domain><name>x</name></domain>"), std::string(""),
        "<domain><metadata><tvinst:instance xmlns:tvinst='" + std::string(kGuestGenNamespace) +
            "' generation='x y'/></metadata></domain>",
        "<domain><metadata><tvinst:instance xmlns:tvinst='" + std::string(kGuestGenNamespace) +
            "'/></metadata></domain>"})
    EXPECT_EQ(GuestGenerationOfXml(bad), "") << bad;
}

using GuestGenerationRecord = Testing::EtcdSuiteTest;

TEST_F(GuestGenerationRecord, IsRenewedOnlyWhileTheRecordNamesTheHost) {
  const std::string id = "6a1c0d2e-0000-4000-8000-000000000001";
  Json::Value o(Json::objectValue);
  // The record starts without a generation, so the first renewal has to add the member and the
  // later ones replace it.
  o["host_id"] = kSelf;
  o["state"] = 0;
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Guest, id).Set(o, DB::_k::object), 0);

  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string gen;
    ASSERT_EQ(GuestGenerationRenew(id, kSelf, &gen), 0);
    // The insert reports false for a value already in the set, which catches a repeat of any
    // earlier round, not just of the last one.
    EXPECT_TRUE(seen.insert(gen).second) << "a generation given twice";
    GuestInstanceRecord rec;
    ASSERT_EQ(GuestInstanceRecordGet(id, &rec), 0);
    EXPECT_EQ(rec.generation, gen);
    EXPECT_EQ(rec.host, kSelf);
  }
  // Another host's start leaves the record as it is.
  GuestInstanceRecord before;
  ASSERT_EQ(GuestInstanceRecordGet(id, &before), 0);
  std::string gen;
  EXPECT_EQ(GuestGenerationRenew(id, kOther, &gen), -EPERM);
  GuestInstanceRecord after;
  ASSERT_EQ(GuestInstanceRecordGet(id, &after), 0);
  // The error code alone would not show that the refused renewal wrote nothing, so the stored
  // generation is compared as well.
  EXPECT_EQ(after.generation, before.generation);

  // No record is stored under this id: renewing must report that and not create one, which the
  // read after it confirms.
  const std::string none = "6a1c0d2e-0000-4000-8000-000000000002";
  EXPECT_EQ(GuestGenerationRenew(none, kSelf, &gen), -ENOENT);
  EXPECT_EQ(GuestInstanceRecordGet(none, &after), -ENOENT);
}

}  // namespace
}  // namespace UlvoQXC
