// Time per value of JsonToString and RedactedText on a request-sized value,
// each against the JSON library's own stream writer (the baseline, with the
// same settings; for redaction: Redact, then that writer), measured in the
// same run.
//
//   bench_json_writer [--rounds N]
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "talvenor/json_util.h"

namespace {

using Clock = std::chrono::steady_clock;

Json::Value RequestValue() {
  Json::Value v;
  v["api"] = "ULVO.Bench";
  v["method"] = "ping";
  v["version"] = 1;
  v["params"]["n"] = 12345;
  v["params"]["name"] = "guest-01";
  v["params"]["password"] = "hunter2";
  v["session"]["user"] = "admin";
  v["session"]["groups"].append("administrators");
  v["session"]["groups"].append("users");
  v["session"]["since"] = 1765600000.25;
  v["peer"] = "10.0.0.1:51234";
  return v;
}

// Nanoseconds per call of `f`, the best of five runs of `rounds` calls.
template <typename F>
double NsPerCall(int rounds, F f) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
    if (run == 0 || ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));
  const Json::Value v = RequestValue();
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> w(b.newStreamWriter());
  auto library_text = [&](const Json::Value& value) {
    std::ostringstream out;
    w->write(value, &out);
    return out.str();
  };
  if (library_text(v) != talvenor::JsonToString(v) ||
      library_text(talvenor::Redact(v)) != talvenor::RedactedText(v)) {
    fprintf(stderr, "the writers disagree\n");
    return 1;
  }
  volatile size_t sink = 0;
  double lib = NsPerCall(rounds, [&] { sink = sink + library_text(v).size(); });
  double direct = NsPerCall(rounds, [&] { sink = sink + talvenor::JsonToString(v).size(); });
  double lib_redacted =
      NsPerCall(rounds, [&] { sink = sink + library_text(talvenor::Redact(v)).size(); });
  double redacted = NsPerCall(rounds, [&] { sink = sink + talvenor::RedactedText(v).size(); });
  printf("value_bytes: %zu\n", talvenor::JsonToString(v).size());
  printf("library_writer_ns: %.0f\n", lib);
  printf("json_to_string_ns: %.0f\n", direct);
  printf("json_to_string_ratio_to_library: %.3f\n", direct / lib);
  printf("library_redact_and_write_ns: %.0f\n", lib_redacted);
  printf("redacted_text_ns: %.0f\n", redacted);
  printf("redacted_text_ratio_to_library: %.3f\n", redacted / lib_redacted);
  return 0;
}
