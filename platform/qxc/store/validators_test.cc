/*
 * Runs the validators over tables of accepted and refused values, then hands three of them to the
 * request class's typed getters. The second half shows that a refusal by a validator's rule
 * surfaces as an invalid parameter.
 */
#include "qxc/store/validators.h"

#include <gtest/gtest.h>

#include "webapi/webapi.h"

namespace UlvoQXC {
namespace Utils {
namespace {

TEST(ValidatorsTest, TextValidators) {
  struct Case {
    const char* text;
    bool uuid;
    bool not_empty;
  } cases[] = {
      {"0b5d1a6e-1111-4a4a-9b9b-00000000000a", true, true},
      {"0B5D1A6E-1111-4A4A-9B9B-00000000000A", true, true},
      {"0b5d1a6e-1111-4a4a-9b9b-00000000000", false, true},    // one digit short
      {"0b5d1a6e-1111-4a4a-9b9b-00000000000ab", false, true},  // one digit long
      {"0b5d1a6e_1111-4a4a-9b9b-00000000000a", false, true},   // wrong separator
      {"0b5d1a6e-1111-4a4a-9b9b-00000000000g", false, true},   // not hexadecimal
      {"0b5d1a6e11114a4a9b9b00000000000a", false, true},       // no dashes
      {" 0b5d1a6e-1111-4a4a-9b9b-0000000000a", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The text is streamed so that a failure names its row; the loop shares one source line for
    // all rows.
    EXPECT_EQ(c.uuid, isUUID(c.text)) << c.text;
    EXPECT_EQ(c.not_empty, IsNotEmpty(c.text)) << c.text;
  }
}

TEST(ValidatorsTest, StringArraysAndGetterUse) {
  Json::Value strings(Json::arrayValue);
  strings.append("a");
  strings.append("b");
  // Json::Value copies deeply, so appending the number here leaves `strings` with its two entries.
  Json::Value mixed = strings;
  mixed.append(3);
  struct Case {
    Json::Value value;
    bool ok;
    std::vector<std::string> items;
  } cases[] = {
      {strings, true, {"a", "b"}},
      {Json::Value(Json::arrayValue), true, {}},
      {mixed, false, {}},
      {Json::Value("a"), false, {}},
      {Json::Value(Json::objectValue), false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, IsJsonStringArray(c.value));
    // The entry put in beforehand proves that the conversion empties `out`: for `mixed`, neither
    // "stale" nor the leading "a" and "b" may remain.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(c.ok, JsArrayToVector(c.value, out));
    EXPECT_EQ(c.items, out);
  }

  // The validators plug into the framework's typed getters.
  Json::Value params;
  // Each value is present and has the JSON type its getter reads, so neither absence nor a wrong
  // type can explain the refusals below.
  params["id"] = "not-a-uuid";
  params["name"] = "";
  params["list"] = mixed;
  ULVO::APIRequest req("ULVO.QXC.Guest", 1, "get", params);
  EXPECT_TRUE(req.GetAndCheckString("id", ULVO::PARAM_REQUIRED, isUUID).IsInvalid());
  EXPECT_TRUE(req.GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty).IsInvalid());
  EXPECT_TRUE(req.GetAndCheckArray("list", ULVO::PARAM_REQUIRED, IsJsonStringArray).IsInvalid());
}

}  // namespace
}  // namespace Utils
}  // namespace UlvoQXC
