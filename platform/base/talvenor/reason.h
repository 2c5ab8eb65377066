// Why the request being served failed, in words.
//
// A request's handler runs inside a ReasonScope (the web-API framework opens
// one around each handler and each background task). While it is open, the
// scope keeps, for the thread that opened it:
//   - the reason a layer stated with SetReason (the last one stated), else
//   - the first failure seen: a line logged at error priority (its leading
//     "file:line " or "file:line(function)[LEVEL][pid]: " dropped), or the
//     reason a peer's failed answer carried (NoteReason).
// The first failure is usually the innermost layer's own words; the outer
// layers' later "failed to ..." lines add nothing to it. Outside a scope
// nothing is kept. A scope opened inside another (an in-process call of
// another API) starts empty and, unless told to Forget, hands what it kept
// to the outer scope, as a relayed reason, when it closes.
//
// Reasons are shown to the caller: they hold what the log line holds, which
// never carries a secret. Each is one line of at most kMaxReason bytes.
//
// Thread safety: the state is per thread; a forked child keeps its parent's
// thread's state (a task opens a scope of its own).
#pragma once

#include <string>

namespace talvenor {

constexpr size_t kMaxReason = 512;

class ReasonScope {
 public:
  ReasonScope();
  ~ReasonScope();
  ReasonScope(const ReasonScope&) = delete;
  ReasonScope& operator=(const ReasonScope&) = delete;
  // The call this scope covers succeeded: what it kept is not handed on.
  void Forget();

 private:
  struct Saved;
  Saved* saved_;
};

// The reason kept by the innermost open scope ("" when none or no scope).
std::string CurrentReason();

// A layer states why it fails; replaces any reason kept so far.
void SetReason(const std::string& words);
// A failure seen, in words: a peer's failed answer, an inner call, a
// recorded error code with its message. Kept only when it is the first.
void NoteReason(const std::string& words);
// A line was logged at error priority (called by the logging function).
void NoteLoggedError(const char* line, size_t len);

// The words of a log line without its leading source position.
std::string ReasonFromLogLine(const std::string& line);

}  // namespace talvenor
