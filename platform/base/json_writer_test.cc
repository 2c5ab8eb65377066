// JsonToString and RedactedText write text themselves; stored files and
// every peer read that text, so it must stay byte for byte what the JSON
// library's own writer (no indentation, UTF-8 passed through) makes. These
// tests compare the two over edge values and seeded random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talvenor/json_util.h"

namespace talvenor {
namespace {

// Takes the text jsoncpp writes for a value as the expected result and compares it with
// JsonToString, or, for redaction, compares RedactedText(v) with what jsoncpp writes for
// Redact(v). Fixed tables of doubles and strings feed one list of edge values, and the doubles
// also feed the random generator. That generator builds trees recursively from a single engine, so
// adding or removing one draw changes what later draws return. A derived generator overrides only
// how members are named and adds members holding JSON text, reusing the same recursion. Differing
// texts are shown with unprintable bytes spelled out.
std::string LibraryText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// Used for failure messages only: a newline becomes "<0a>", while a literal '<' passes through
// unmarked. The loop variable is unsigned so that byte 0xff formats as "ff" and not as a
// sign-extended int, which would overrun the four characters expected in the buffer.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "<%02x>", c);
      out += buf;
    }
  }
  return out;
}

// The pointer pair carries the length, so "a\0b" stays three bytes; a plain char pointer would end
// at the first NUL.
Json::Value Str(const std::string& s) { return Json::Value(s.data(), s.data() + s.size()); }

// Some entries name the same double on purpose of range: 9007199254740993.0 is 2^53 + 1, which no
// double holds, and rounds to 9007199254740992. 18446744073709551616.0 is 2^64, one past the
// largest uint64_t. The infinities and NaNs have no JSON number form, so the writer needs a rule
// of its own for them.
std::vector<double> EdgeDoubles() {
  using L = std::numeric_limits<double>;
  return {0.0,
          -0.0,
          0.1,
          -0.1,
          0.30000000000000004,
          1.0,
          -1.0,
          100.0,
          1e15,
          1e16,
          1e17,
          1e20,
          1e21,
          1e22,
          1e300,
          -1e300,
          5e-324,
          -5e-324,
          2.2250738585072014e-308,
          L::max(),
          L::lowest(),
          L::min(),
          L::denorm_min(),
          L::epsilon(),
          9007199254740992.0,
          9007199254740993.0,
          123456789012345678.0,
          18446744073709551616.0,
          -9223372036854775808.0,
          3.141592653589793,
          1.5,
          2.5e-5,
          1e-5,
          1e-4,
          123456.789,
          L::infinity(),
          -L::infinity(),
          L::quiet_NaN(),
          -L::quiet_NaN()};
}

// Mixes characters that JSON escapes, valid UTF-8 of two to four bytes, and malformed sequences
// such as the lone lead byte \xc3. Strings with a NUL inside are built with an explicit length,
// since the literal alone would be cut at it.
std::vector<std::string> EdgeStrings() {
  std::vector<std::string> s = {"",
                                "plain",
                                "\"",
                                "\\",
                                "/",
                                "a\"b\\c/d",
                                std::string(1, '\0'),
                                std::string("a\0b", 3),
                                std::string("\0\0", 2),
                                "\x7f",
                                "caf\xc3\xa9",
                                "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xfe\xff",
                                "\x80",
                                "\xc0\x80",
                                "\xc3",
                                "\xe2\x82",
                                "\xed\xa0\x80",
                                "\xf8\x88\x80\x80\x80",
                                "\xf4\x90\x80\x80",
                                "</script>",
                                "line\r\nnext\ttab\bback\fform",
                                std::string(300, 'x') + "\x01"};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  s.push_back(controls);
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  s.push_back(all);
  return s;
}

// Values the writer must handle; each is also checked inside an array and
// as a member so that separators around it are covered.
std::vector<Json::Value> EdgeValues() {
  std::vector<Json::Value> v;
  v.emplace_back();
  v.emplace_back(true);
  v.emplace_back(false);
  v.emplace_back(0);
  v.emplace_back(-1);
  v.emplace_back(std::numeric_limits<int>::min());
  v.emplace_back(std::numeric_limits<int>::max());
  v.emplace_back(std::numeric_limits<unsigned>::max());
  // The explicit 64-bit types select the signed or unsigned constructor, so the value's stored
  // type is the one meant.
  v.emplace_back(Json::Int64(std::numeric_limits<int64_t>::min()));
  v.emplace_back(Json::Int64(std::numeric_limits<int64_t>::max()));
  v.emplace_back(Json::UInt64(std::numeric_limits<uint64_t>::max()));
  // 2^63 is the first integer that fits only the unsigned type.
  v.emplace_back(Json::UInt64(uint64_t{1} << 63));
  for (double d : EdgeDoubles()) v.emplace_back(d);
  for (const auto& s : EdgeStrings()) v.push_back(Str(s));
  v.emplace_back(Json::stringValue);
  v.emplace_back(Json::arrayValue);
  v.emplace_back(Json::objectValue);
  {
    Json::Value nested(Json::arrayValue);
    nested.append(Json::Value(Json::arrayValue));
    nested.append(Json::Value(Json::objectValue));
    nested.append(Json::Value());
    v.push_back(nested);
  }
  {
    // Members ordered as the library orders names, embedded NULs included.
    Json::Value o(Json::objectValue);
    // Inserted out of order, with shared prefixes of different lengths. The library compares bytes
    // as unsigned and puts the shorter name first on a tie, so the written order is "", "\x01",
    // "A", "a", "a\0", "a\0b", "ab", "b", "\xff".
    for (const auto& s : {std::string("b"), std::string("a"), std::string("a\0", 2),
                          std::string("a\0b", 3), std::string("ab"), std::string(""),
                          std::string("\xff"), std::string("\x01"), std::string("A")})
      o[s] = Str(s);
    v.push_back(o);
  }
  {
    // Names and strings the value does not own.
    Json::Value o(Json::objectValue);
    o[Json::StaticString("static")] = Json::Value(Json::StaticString("text\n"));
    o["owned"] = 1;
    v.push_back(o);
  }
  {
    // A sparse array: the holes read as null.
    Json::Value a(Json::arrayValue);
    // Indexing past the end extends the array: after both assignments its size is 8, with holes at
    // 0 to 2 and 4 to 6.
    a[3] = 1;
    a[7] = "x";
    v.push_back(a);
  }
  {
    // Long arrays of scalars (the library lays long lines out differently
    // when indenting; with no indentation the text is one line either way).
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < 40; ++i) a.append(std::string(i, 'y'));
    v.push_back(a);
  }
  {
    Json::Value deep;
    Json::Value* at = &deep;
    // Indexing a null value turns it into the container the index calls for. Even steps make an
    // object and odd steps an array, giving {"k":[{"k":[ and so on, 200 levels down to the 1.
    for (int i = 0; i < 200; ++i) at = &(i % 2 ? (*at)[0] : (*at)["k"]);
    *at = 1;
    v.push_back(deep);
  }
  return v;
}

// Seeded random values: random nesting, random bytes in names and strings,
// numbers drawn from the extremes, random bit patterns and common doubles.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  Json::Value Make(int depth) {
    // With no depth left only kinds 0 to 5, the scalars, can be drawn, which is what ends the
    // recursion. Otherwise two kinds in nine are objects and one is an array.
    int kind = Pick(depth > 0 ? 9 : 6);
    switch (kind) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(Pick(2) == 0);
      case 2:
        return Int();
      case 3:
        return Double();
      case 4:
      case 5:
        return Str(Bytes());
      case 6:
      case 7: {
        Json::Value o(Json::objectValue);
        // Pick runs once, giving at most five members. A repeated name overwrites the earlier
        // member, so the object may end up smaller.
        for (int i = Pick(6); i > 0; --i) o[Name()] = Make(depth - 1);
        return o;
      }
      default: {
        Json::Value a(Json::arrayValue);
        int n = Pick(6);
        for (int i = 0; i < n; ++i) a.append(Make(depth - 1));
        // One array in ten gets an extra element at n to n + 3. With n = 2 and an offset of 3 it
        // lands at index 5 and leaves 2, 3 and 4 as holes; an offset of 0 is a plain append.
        if (Pick(10) == 0) a[n + Pick(4)] = Make(depth - 1);  // holes
        return a;
      }
    }
  }

  // Names: mostly secret-looking or plain words, some random bytes.
  virtual std::string Name() { return Bytes(); }

  // Gives 0 to n - 1. n must be above zero, as it is the divisor.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string Bytes() {
    static const char kSpecial[] = {'"',    '\\',   '/',    '\0', '\x01', '\x1f', '\x7f', '\n',
                                    '\t',   '\r',   '\b',   '\f', '\x80', '\xbf', '\xc3', '\xe2',
                                    '\xed', '\xf0', '\xff', '{',  '[',    ':',    ' '};
    std::string s;
    // One string in four may reach 79 bytes; the others stay below 12, and either kind can be
    // empty.
    int n = Pick(4) == 0 ? Pick(80) : Pick(12);
    for (int i = 0; i < n; ++i) {
      // A quarter of the bytes come from the special list, a quarter are arbitrary, and half are
      // lower-case letters, so escapes turn up between runs of plain text.
      int how = Pick(4);
      if (how == 0)
        s += kSpecial[Pick(sizeof kSpecial)];
      else if (how == 1)
        s += static_cast<char>(Pick(256));
      else
        s += static_cast<char>('a' + Pick(26));
    }
    return s;
  }

  Json::Value Int() {
    static const int64_t kEdges[] = {0,
                                     1,
                                     -1,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max(),
                                     std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
    switch (Pick(4)) {
      case 0:
        // The 7 is the length of kEdges and has to change with it.
        return Json::Value(Json::Int64(kEdges[Pick(7)]));
      case 1:
        return Json::Value(Json::UInt64(rng_()));
      case 2:
        return Json::Value(Json::UInt64(std::numeric_limits<uint64_t>::max() - Pick(3)));
      default:
        // Shifting by 0 to 63 bits spreads the results over all magnitudes; unshifted draws would
        // nearly all be 18 or 19 digits long.
        return Json::Value(Json::Int64(rng_()) >> Pick(64));
    }
  }

  Json::Value Double() {
    static const std::vector<double> kEdges = EdgeDoubles();
    switch (Pick(4)) {
      case 0:
        return Json::Value(kEdges[Pick(static_cast<int>(kEdges.size()))]);
      case 1: {
        uint64_t bits = rng_();
        double d;
        // Copying the bits reaches any double, including subnormals and NaNs with odd payloads.
        std::memcpy(&d, &bits, sizeof d);
        return Json::Value(d);
      }
      case 2:
        return Json::Value(static_cast<double>(static_cast<int64_t>(rng_()) >> Pick(64)));
      default:
        // The exponent runs from -10 to 19, so a negative one multiplies: 12345 with exponent 2
        // gives 123.45, with -10 it gives 123450000000000.
        return Json::Value(static_cast<double>(Pick(100000)) / std::pow(10.0, Pick(30) - 10));
    }
  }

  virtual ~RandomValues() = default;

 protected:
  std::mt19937_64 rng_;
};

// Random values shaped like requests: secret and plain member names in any
// case, null secrets, strings holding JSON text (whole or cut short).
class RandomRequests : public RandomValues {
 public:
  using RandomValues::RandomValues;

  // Make calls this virtually, so objects at every depth get these names. The random tail in the
  // second case may be empty, which leaves the listed name whole.
  std::string Name() override {
    static const char* kNames[] = {
        "password",    "Passwd",     "SID",        "_sid",           "id_token",
        "otp",         "key",        "KEY",        "private_key",    "secret",
        "my_secret_x", "session",    "session_id", "SessionId",      "access_token",
        "cookie",      "x_cookie_y", "otp_code",   "credential_key", "user",
        "name",        "keys",       "otpx",       "sid2",           "compound",
        "api"};
    switch (Pick(3)) {
      case 0:
        return kNames[Pick(sizeof kNames / sizeof kNames[0])];
      case 1:
        return kNames[Pick(sizeof kNames / sizeof kNames[0])] + Bytes();
      default:
        return Bytes();
    }
  }

  Json::Value Request(int depth) {
    Json::Value v = Make(depth);
    // Only objects can take the extra members; other values go back as drawn.
    if (!v.isObject()) return v;
    for (int i = Pick(4); i > 0; --i) {
      Json::Value inner = Make(depth - 1);
      // The writer under test also produces this input, but both sides of the later comparison
      // receive the same value, so the comparison stays fair.
      std::string text = JsonToString(inner);
      switch (Pick(4)) {
        case 0:
          v[Name()] = Str(text);
          break;
        case 1:
          // Cuts without regard to escapes or UTF-8 sequences: {"a":1} is 7 bytes and leaves {"a
          // after the leading blanks. A one-byte text leaves the blanks alone.
          v[Name()] = Str(" \n" + text.substr(0, text.size() / 2));
          break;
        case 2:
          v[Name()] = Json::Value();
          break;
        default:
          // The name goes in unescaped, with a space before the colon and no closing brace, so the
          // text looks like an object without being complete JSON.
          v[Name()] = Str("{\"" + Name() + "\" :" + Bytes());
      }
    }
    return v;
  }
};

// Reports without stopping the test, so callers with many values check HasFailure themselves.
void ExpectSameText(const Json::Value& v, const std::string& what) {
  std::string mine = JsonToString(v);
  std::string lib = LibraryText(v);
  EXPECT_EQ(mine, lib) << what << "\n mine " << Printable(mine) << "\n lib  " << Printable(lib);
}

TEST(JsonWriter, EdgeValuesMatchTheLibraryWriter) {
  int n = 0;
  for (const auto& v : EdgeValues()) {
    // The number is the value's position in EdgeValues, counted from 0.
    std::string what = "edge value " + std::to_string(n++);
    ExpectSameText(v, what);
    Json::Value a(Json::arrayValue);
    a.append(v);
    // Appended twice so that the value is written both before and after a comma.
    a.append(v);
    ExpectSameText(a, what + " in an array");
    Json::Value o(Json::objectValue);
    o["k"] = v;
    // This name needs escaping and sorts before "k", so it is the first member written.
    o[Str("\x01\xff\"").asString()] = v;
    ExpectSameText(o, what + " as a member");
  }
}

TEST(JsonWriter, RandomValuesMatchTheLibraryWriter) {
  RandomValues gen(20261213);
  for (int i = 0; i < 4000; ++i) {
    // Depth cycles from 1 to 6.
    Json::Value v = gen.Make(1 + i % 6);
    ExpectSameText(v, "random value " + std::to_string(i));
    if (HasFailure()) break;  // one full report is enough
  }
}

TEST(JsonWriter, ParsedTextRoundTripsUnchanged) {
  RandomValues gen(7);
  for (int i = 0; i < 500; ++i) {
    Json::Value v = gen.Make(4);
    Json::Value back;
    // The search below also finds the negative form, -1e+9999. A NaN is written as null and so
    // parses without a skip.
    std::string text = JsonToString(v);
    // An infinity is written as a number out of range, which the parser
    // refuses (as it always did).
    if (text.find("1e+9999") != std::string::npos) continue;
    // Stops the test on failure, since the parsed value is what the next line compares.
    ASSERT_TRUE(JsonParse(text, &back)) << Printable(text);
    ExpectSameText(back, "reparsed value " + std::to_string(i));
  }
}

TEST(JsonWriter, ValuesWithCommentsAreWrittenAsTheLibraryDoes) {
  Json::Value v;
  v["a"] = 1;
  // The library requires a comment's text to start with '/'. LibraryText leaves the builder's
  // comment style at its default, which writes comments even without indentation.
  v["a"].setComment(std::string("// one"), Json::commentAfterOnSameLine);
  v["b"][0] = "x";
  v["b"][0].setComment(std::string("/* two */"), Json::commentBefore);
  v.setComment(std::string("// three"), Json::commentAfter);
  ExpectSameText(v, "commented value");
  ExpectSameText(v["b"], "commented array");
  EXPECT_EQ(RedactedText(v), LibraryText(Redact(v)));
}

TEST(JsonWriter, RedactedTextMatchesTheRedactedCopy) {
  // The inputs put names in nested members, in JSON text held by strings, in text cut short, and
  // in a string that is the whole document. In the fifth, "s" decodes to {"a":"\"password\":"},
  // where the name is part of a value and not a member.
  struct Case {
    const char* in;
  } cases[] = {
      {R"({"password":"p","nested":{"Sid":"s","list":[{"token":1},null]}})"},
      {R"({"password":null,"otp":"","key":0,"keys":"k"})"},
      {R"({"compound":"[{\"api\":\"x\",\"passwd\":\"p\"}]","other":" {\"a\":1}"})"},
      {R"({"form":"{\"password\": \"cut short","note":"[not json"})"},
      {R"({"form":"{\"user\": \"cut short","s":"{\"a\":\"\\\"password\\\":\"}"})"},
      {R"(["{\"sid\":\"x\"}", {"SESSION_ID":[1,2]}])"},
      {R"("{\"cookie\":\"c\"}")"},
  };
  for (const auto& c : cases) {
    Json::Value v;
    ASSERT_TRUE(JsonParse(c.in, &v)) << c.in;
    std::string text = RedactedText(v);
    EXPECT_EQ(text, LibraryText(Redact(v))) << c.in;
  }
  // Redact rebuilds arrays, so an array's holes are dropped, not written.
  Json::Value sparse;
  sparse["list"][2]["password"] = "p";
  sparse["list"][5] = "{\"token\":\"t\"}";
  EXPECT_EQ(RedactedText(sparse), LibraryText(Redact(sparse)));
  // Spells the result out, because the comparison above would still pass if Redact and
  // RedactedText changed their mask together.
  EXPECT_EQ(RedactedText(sparse), R"({"list":[{"password":"******"},"{\"token\":\"******\"}"]})");
  for (const auto& v : EdgeValues()) EXPECT_EQ(RedactedText(v), LibraryText(Redact(v)));
}

TEST(JsonWriter, RandomRequestsRedactAsTheRedactedCopy) {
  RandomRequests gen(4242);
  for (int i = 0; i < 4000; ++i) {
    // Depth runs from 1 to 5, so the inner values Request makes start at depth 0 or more.
    Json::Value v = gen.Request(1 + i % 5);
    std::string mine = RedactedText(v);
    std::string lib = LibraryText(Redact(v));
    EXPECT_EQ(mine, lib) << "random request " << i << "\n mine " << Printable(mine) << "\n lib  "
                         << Printable(lib);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace talvenor
