// Parameter validators and small conversions of the cluster core.
//
// The validators have the shapes the framework's typed getters take
// (ULVO::APIRequest::GetAndCheckString / GetAndCheckArray), so they can be
// passed as the validator argument directly.
//
// Thread safety: all functions are pure except GetHostNameById, which reads
// the cluster store; all may run on any thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace UlvoQXC {
namespace Utils {

// True for a UUID text: 8-4-4-4-12 hexadecimal digits (either case).
bool isUUID(const std::string& text);

// True for a text that is not empty.
bool IsNotEmpty(const std::string& text);

// True for a JSON array whose every entry is a string (an empty array too).
bool IsJsonStringArray(const Json::Value& value);

// The string entries of a JSON array, in order. False (and `out` empty)
// when `value` is not an array or holds an entry that is not a string.
bool JsArrayToVector(const Json::Value& value, std::vector<std::string>& out);
// The same as a value: empty for anything but an array of strings.
std::vector<std::string> JsArrayToVector(const Json::Value& value);
// Another name for the same conversion.
bool ConvertJsonStringArrayToVector(const Json::Value& value, std::vector<std::string>& out);

// The display name of a host: member `hostname` of its Host record's
// object. True on success; false (and `name` untouched) when the id is not
// a record key, the record or the member is absent, or the store fails.
bool GetHostNameById(const std::string& host_id, std::string& name);
// The display name of a host as logs write it: its name, else its id.
std::string HostNameOrId(const std::string& host_id);

}  // namespace Utils
}  // namespace UlvoQXC
