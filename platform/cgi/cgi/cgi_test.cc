// The parts of the session library that need no web server: options,
// record fields, the remote address and the refusals outside a request.

#include "cgi/cgi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(CgiTest, OptionsRecordsAndNoFront) {
  UlvoCgi h;
  UlvoCgiInit("", &h);
  EXPECT_NE(0, UlvoCgiSetOption(&h, 1, 1));
  EXPECT_NE(0, UlvoCgiSetOption(&h, 7, "Halvorine"));
  EXPECT_NE(0, UlvoCgiSetOption(&h, 10, -1));
  EXPECT_NE(0, UlvoCgiSetOption(&h, 11, R"({"hide":true})"));
  EXPECT_EQ(1, h.hidden);
  EXPECT_EQ(0, UlvoCgiSetOption(&h, 11, "not json"));
  EXPECT_EQ(0, UlvoCgiSetOption(&h, 42, 1));
  EXPECT_EQ(0, UlvoCgiSetOption(&h, 7, static_cast<const char*>(nullptr)));
  std::string long_text(2000, 'x');
  EXPECT_EQ(0, UlvoCgiSetOption(&h, 9, long_text.c_str()));

  // No front to ask: the login fails with an empty id, walks fail.
  char sid[100] = "junk";
  EXPECT_EQ(0, UlvoCgiLoginNoAuth(&h, sid, sizeof(sid), "admin"));
  EXPECT_STREQ("", sid);
  EXPECT_EQ(-1, UlvoCgiRemoveSessionByFunc(&h, [](json_object*, void*) { return 1; }, nullptr));
  json_object* rec = nullptr;
  EXPECT_EQ(0, UlvoCgiGetSessionBySID(&h, "0123456789abcdef0123456789abcdef", &rec));
  UlvoCgiFree(&h);

  json_object* r = json_object_new_object();
  json_object_object_add(r, "1", json_object_new_string("admin"));
  json_object_object_add(r, "13", json_object_new_int(5));
  char buf[1024];
  EXPECT_NE(0, UlvoCgiJsonRecordGet(r, 1, buf, sizeof(buf)));
  EXPECT_STREQ("admin", buf);
  EXPECT_EQ(0, UlvoCgiJsonRecordGet(r, 13, buf, sizeof(buf)));  // not text
  EXPECT_EQ(0, UlvoCgiJsonRecordGet(r, 2, buf, sizeof(buf)));   // absent
  EXPECT_EQ(0, UlvoCgiJsonRecordGet(r, 1, buf, 3));             // too small
  json_object_put(r);

  unsetenv("REMOTE_ADDR");
  EXPECT_EQ(-1, UlvoCgiGetRemoteIP(buf, sizeof(buf)));
  setenv("REMOTE_ADDR", "10.0.0.7", 1);
  EXPECT_EQ(0, UlvoCgiGetRemoteIP(buf, sizeof(buf)));
  EXPECT_STREQ("10.0.0.7", buf);
  unsetenv("REMOTE_ADDR");
}

}  // namespace
