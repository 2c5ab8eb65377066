// The pure checks of the guest rights and the front's guest readers: rule
// conversion, MAC and path forms, USB ids and reasons.
#include <gtest/gtest.h>
#include <json/json.h>

#include "guestlib/front_guest.h"
#include "guestlib/rights.h"

namespace {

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
  // The conversion keeps one entry for each array element, malformed ones included, so the indexes
  // below match the positions in the text.
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_TRUE(rules[0].valid);
  // The first rule gives only a name, so its type, authentication and allow flag are the defaults.
  EXPECT_EQ(rules[0].entry_type, "user");
  EXPECT_EQ(rules[0].auth_type, "local");
  EXPECT_TRUE(rules[0].allow);
  EXPECT_TRUE(rules[1].valid);
  EXPECT_EQ(rules[1].entry_type, "group");
  EXPECT_EQ(rules[1].auth_type, "domain");
  EXPECT_FALSE(rules[1].allow);
  EXPECT_EQ(rules[1].id, 7u);
  // Elements 2 to 7 each break one thing: not an object, empty name, unknown entry type, allow not
  // a boolean, negative id, name not a string.
  for (size_t i = 2; i < rules.size(); ++i) EXPECT_FALSE(rules[i].valid) << i;
  // A malformed rule keeps a readable name, which the failure list below relies on.
  EXPECT_EQ(rules[4].name, "x");

  // Not an array: no rule at all.
  EXPECT_TRUE(UlvoTalvenor::Guest::jsObject2vcGaRuleList(Parse(R"({"name":"a"})")).empty());
  EXPECT_TRUE(UlvoTalvenor::Guest::jsObject2vcGaRuleList(Json::Value()).empty());

  // A malformed rule fails the whole set before the store is touched.
  std::vector<std::string> failed;
  EXPECT_LT(UlvoQXC::gaGuestSet("not-a-guest", rules, failed), 0);
  // A failed rule is listed by its name, or by "#" and its zero-based index when it has no usable
  // one: 5 at index 2 gives "#2", the numeric name at index 7 gives "#7". The valid joe and ops
  // are absent.
  EXPECT_EQ(UlvoTalvenor::JoinVecString(failed, ","), "#2,#3,x,y,z,#7");
}

TEST(FrontGuestRules, AuthWordsAndJoins) {
  EXPECT_EQ(UlvoQXC::strType2authType("local"), UlvoQXC::kAuthLocal);
  EXPECT_EQ(UlvoQXC::strType2authType("ldap"), UlvoQXC::kAuthLdap);
  // The words are matched with their case, so a capital letter already gives kAuthNone.
  EXPECT_EQ(UlvoQXC::strType2authType("Local"), UlvoQXC::kAuthNone);
  EXPECT_EQ(UlvoTalvenor::JoinVecString({}, ","), "");
  EXPECT_EQ(UlvoTalvenor::JoinVecString({"a"}, ","), "a");
  EXPECT_EQ(UlvoTalvenor::JoinVecString({"a", "b"}, ", "), "a, b");
}

TEST(FrontGuestRules, MalformedMacsAreRefusedWithAReason) {
  // "01:00:5e:00:00:01" is well formed but has the multicast bit set (lowest bit of the first
  // byte), so it cannot be a NIC's own address.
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
  // Only the form counts: no file is created here, yet "/s1/missing.iso" passes.
  for (const Case& k : cases) EXPECT_EQ(UlvoQXC::GuestImageIsDsPath(k.text), k.ok) << k.text;
  // The form is otherwise good, so the length of 5003 characters alone refuses it.
  EXPECT_FALSE(UlvoQXC::GuestImageIsDsPath("/s/" + std::string(5000, 'a')));
}

TEST(FrontGuestUsb, IdsAndReasons) {
  EXPECT_TRUE(UlvoTalvenor::UsbIdValidator("1-1.2:0bda/8153"));
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator(""));
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator("a b"));
  EXPECT_FALSE(UlvoTalvenor::UsbIdValidator(std::string(257, 'a')));
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(3), "guest_running_elsewhere");
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(4), "usb_version_mismatch");
  // A code without a text of its own still gives a word.
  EXPECT_EQ(UlvoTalvenor::UsbDisableReasonToString(99), "unknown");
}

}  // namespace
