// Small parameter helpers of the web-API framework for handlers: address
// validation and membership tests of JSON arrays. Header only; pure.
#pragma once

#include <arpa/inet.h>
#include <json/json.h>

#include <string>

namespace ULVO {

class APIValidator {
 public:
  // True for an IPv4 or IPv6 address text.
  static bool IsIP(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
  }
};

class WebAPIUtil {
 public:
  // True when `array` is an array holding the string `text`.
  static bool JsonArrayHasString(const Json::Value& array, const std::string& text) {
    if (!array.isArray()) return false;
    for (const Json::Value& v : array) {
      if (v.isString() && v.asString() == text) return true;
    }
    return false;
  }
};

}  // namespace ULVO
