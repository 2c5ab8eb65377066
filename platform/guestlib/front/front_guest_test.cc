// The pure checks of the guest rights and the front's guest readers: rule
// conversion, MAC and path forms, USB ids and reasons.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "guestlib/front/front_guest.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/records/guest.h"
#include "guestlib/front/rights.h"

namespace {

// The parser's result is not looked at, so the literals passed in have to be well-formed JSON.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

TEST(FrontGuestRules, ConversionMarksMalformedRulesWithoutThrowing) {
  auto rules = UlvoTalvenor::Guest::jsObject2vcGaRuleList(Parse(R"([
    {"name": "joe"},
    {"name": "ops", "entry_type": "group", "authtype": "domain", "allow": false, "id": 7},
    5,
    {"name": ""},
    {"name": "x", "entry_type": "robot"},
    {"name": "y", "allow": "yes"},
    {"name": "z", "id": -1},
    {"name": 3}
  ])"));
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_TRUE(rules[0].valid);
  // The first rule gives only a name, so these three values are the defaults.
  EXPECT_EQ(rules[0].entry_type, "user");
  EXPECT_EQ(rules[0].auth_type, "local");
  EXPECT_TRUE(rules[0].allow);
  EXPECT_TRUE(rules[1].valid);
  EXPECT_EQ(rules[1].entry_type, "group");
  EXPECT_EQ(rules[1].auth_type, "domain");
  EXPECT_FALSE(rules[1].allow);
  EXPECT_EQ(rules[1].id, 7u);
  // Indexes 2 to 7 each break one thing: not an object, empty name, unknown entry type, `allow` as
  // text, negative id, name as a number.
  for (size_t i = 2; i < rules.size(); ++i) EXPECT_FALSE(rules[i].valid) << i;
  // An invalid rule keeps its name, which lets the failure list below name it.
  EXPECT_EQ(rules[4].name, "x");

  // Not an array: no rule at all.
  EXPECT_TRUE(UlvoTalvenor::Guest::jsObject2vcGaRuleList(Parse(R"({"name":"a"})")).empty());
  EXPECT_TRUE(UlvoTalvenor::Guest::jsObject2vcGaRuleList(Json::Value()).empty());

  // A malformed rule fails the whole set before the store is touched.
  std::vector<std::string> failed;
  EXPECT_LT(UlvoQXC::gaGuestSet("not-a-guest", rules, failed), 0);
  // A malformed rule is listed by its name, or by "#" and its index counted from 0 when it has no
  // usable one: the bare 5 at index 2 gives "#2". The valid rules "joe" and "ops" are not listed.
  EXPECT_EQ(UlvoTalvenor::JoinVecString(failed, ","), "#2,#3,x,y,z,#7");
}

TEST(FrontGuestRules, AuthWordsAndJoins) {
  EXPECT_EQ(UlvoQXC::strType2authType("local"), UlvoQXC::kAuthLocal);
  EXPECT_EQ(UlvoQXC::strType2authType("ldap"), UlvoQXC::kAuthLdap);
  // The words are matched with case.
  EXPECT_EQ(UlvoQXC::strType2authType("Local"), UlvoQXC::kAuthNone);
  EXPECT_EQ(UlvoTalvenor::JoinVecString({}, ","), "");
  EXPECT_EQ(UlvoTalvenor::JoinVecString({"a"}, ","), "a");
  EXPECT_EQ(UlvoTalvenor::JoinVecString({"a", "b"}, ", "), "a, b");
}

TEST(FrontGuestRules, MalformedMacsAreRefusedWithAReason) {
  // Most of these have a wrong form: too few or too many octets, dashes, or a digit that is not
  // hexadecimal. "01:00:5e:00:00:01" is well formed but a multicast address, as the lowest bit of
  // its first octet is set.
  for (const char* mac : {"zz", "", "52:54:00:aa:bb", "52-54-00-aa-bb-cc", "52:54:00:aa:bb:cg",
                          "01:00:5e:00:00:01", "52:54:00:aa:bb:cc:dd"}) {
    Json::Value detail;
    EXPECT_NE(UlvoTalvenor::MacAddrCheck(mac, detail), 0) << mac;
    EXPECT_EQ(detail["reason"].asString(), "invalid_mac") << mac;
    EXPECT_EQ(detail["mac"].asString(), mac);
  }
}

TEST(FrontGuestPaths, SharedFolderPathForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"/s1/missing.iso", true},   {"/share/dir/a.iso", true}, {"/s1", false},
      {"/s1/", false},             {"s1/a.iso", false},        {"/@tmp/a.iso", false},
      {"/s1/../etc/passwd", false}, {"/s1/./a.iso", false},    {"//a.iso", false},
      {"/s1//a.iso", false},       {"", false},
  };
  // The table holds one way to fail per refused path, among them a missing rest, a relative path,
  // "@" in front, dot segments and empty segments.
  for (const Case& k : cases) EXPECT_EQ(UlvoQXC::GuestImageIsDsPath(k.text), k.ok) << k.text;
  // At 5003 bytes this path is over the limit of 4096; its form is otherwise valid, so the length
  // alone refuses it.
  EXPECT_FALSE(UlvoQXC::GuestImageIsDsPath("/s/" + std::string(5000, 'a')));
}

TEST(FrontGuestUsb, IdsAndReasons) {
  EXPECT_TRUE(UlvoTalvenor::UsbIdValidator("1-1.2:0bda/8153"));
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator(""));
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator("a b"));
  // One byte over the limit of 256.
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator(std::string(257, 'a')));
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(3), "guest_running_elsewhere");
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(4), "usb_version_mismatch");
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(99), "unknown");
}

// The hosts of a pre-check entry that fail a check the group warns of.
TEST(FrontGuestHA, WarnReasonsFollowTheGroupsWarnings) {
  Json::Value entry;
  auto host = [&](const char* id, const Json::Value& mig, const Json::Value& rocky) {
    Json::Value h;
    h["host_id"] = id;
    h["ha_host_role"].append("recovery_host");
    // A null argument leaves the member out, which is not the same as 0: for the migration check,
    // absent means no findings, while 0 means it could not run.
    if (!mig.isNull()) h["ha_warn_host_not_compatible"] = mig;
    if (!rocky.isNull()) h["ha_warn_host_rocky"] = rocky;
    entry["hosts"].append(h);
  };
  Json::Value codes(Json::arrayValue);
  codes.append(UlvoQXC::kCheckMemory);
  host("h1", Json::Value(), 0);      // online, no findings
  host("h2", 0, 0);                  // the migration check could not run
  host("h3", codes, 1);              // short of memory and silent
  host("h4", Json::Value(), 2);      // no record
  host("h5", Json::Value(), 3);      // excluded
  host("h6", Json::Value(), Json::Value());  // paused group: roles only
  struct Case {
    int warning;
    std::vector<std::string> hosts;
  };
  // Each row gives a mask and the hosts it should name, in entry order. h3 fails both checks and
  // appears under either bit; h1 and h6 appear in no row.
  const Case cases[] = {
      {UlvoQXC::kHAWarnNotCompatible | UlvoQXC::kHAWarnHostState, {"h2", "h3", "h4", "h5"}},
      {UlvoQXC::kHAWarnNotCompatible, {"h2", "h3"}},
      {UlvoQXC::kHAWarnHostState, {"h3", "h4", "h5"}},
      {0, {}},
  };
  for (const Case& k : cases) {
    std::string reason;
    // A new array for each case, because GetHAWarnReason appends to what it is given.
    Json::Value hosts(Json::arrayValue);
    EXPECT_EQ(UlvoTalvenor::GetHAWarnReason(entry, k.warning, reason, hosts),
              static_cast<int>(k.hosts.size()));
    std::vector<std::string> got;
    for (const auto& h : hosts) got.push_back(h["host_id"].asString());
    EXPECT_EQ(got, k.hosts) << k.warning;
    EXPECT_EQ(reason.empty(), k.hosts.empty()) << reason;
  }
  std::string reason;
  Json::Value hosts(Json::arrayValue);
  UlvoTalvenor::GetHAWarnReason(entry, UlvoQXC::kHAWarnNotCompatible | UlvoQXC::kHAWarnHostState,
                                reason, hosts);
  // h1 and h6 are left out, so indexes 0 to 3 are h2 to h5.
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0]["reasons"][0].asString(), "migration_check_failed");
  EXPECT_EQ(hosts[1]["reasons"].size(), 2u) << hosts[1];
  // Migration findings come before the host state, so the memory text is first and
  // "host_unreachable" second.
  EXPECT_EQ(hosts[1]["reasons"][0].asString(), UlvoTalvenor::GetVMCheckText(UlvoQXC::kCheckMemory));
  EXPECT_EQ(hosts[1]["reasons"][1].asString(), "host_unreachable");
  // The role shows that the host's own members are carried over with the reasons.
  EXPECT_EQ(hosts[1]["ha_host_role"][0].asString(), "recovery_host");
  EXPECT_EQ(hosts[2]["reasons"][0].asString(), "host_not_found");
  EXPECT_EQ(hosts[3]["reasons"][0].asString(), "host_excluded");
  // "h2: " is 4 characters and "migration_check_failed" 22, which makes 26; the text of the next
  // host follows.
  EXPECT_EQ(reason.substr(0, 26), "h2: migration_check_failed") << reason;
  // Nothing usable: nothing named.
  EXPECT_EQ(UlvoTalvenor::GetHAWarnReason(Json::Value("x"), 3, reason, hosts), 0);
  // `reason` still held the text of the earlier call, so this shows that it is cleared even when
  // the entry is not an object.
  EXPECT_EQ(reason, "");
}

}  // namespace
