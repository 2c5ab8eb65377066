/*
 * Keeps, per thread, the words that explain a failure while a ReasonScope is open. SetReason
 * states them outright and a later call replaces them; NoteReason and NoteLoggedError fill the
 * first slot only while it is empty, and CurrentReason prefers the stated words. Scopes nest: a
 * new one starts empty, and on closing it restores the outer words and offers its own reason to
 * the outer scope as a first one, unless Forget was called.
 */
#include "talvenor/reason.h"

#include <cctype>

namespace talvenor {
namespace {

struct State {
  int depth = 0;
  std::string stated;
  std::string first;
};

thread_local State t_state;

// One line, at most kMaxReason bytes, control characters as spaces, no
// surrounding blanks.
std::string Clean(const std::string& words) {
  std::string out;
  out.reserve(words.size() < kMaxReason ? words.size() : kMaxReason);
  for (char c : words) {
    if (out.size() >= kMaxReason) break;
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

void NoteFirst(const std::string& words) {
  if (t_state.depth == 0 || !t_state.first.empty()) return;
  t_state.first = Clean(words);
}

}  // namespace

struct ReasonScope::Saved {
  std::string stated;
  std::string first;
  bool forget = false;
};

ReasonScope::ReasonScope()
    : saved_(new Saved{std::move(t_state.stated), std::move(t_state.first), false}) {
  // A moved-from string has unspecified content, so both are emptied explicitly.
  t_state.stated.clear();
  t_state.first.clear();
  ++t_state.depth;
}

void ReasonScope::Forget() { saved_->forget = true; }

ReasonScope::~ReasonScope() {
  // Read before the outer words return and the depth drops, since CurrentReason looks at t_state.
  std::string inner = saved_->forget ? std::string() : CurrentReason();
  --t_state.depth;
  t_state.stated = std::move(saved_->stated);
  t_state.first = std::move(saved_->first);
  delete saved_;
  if (!inner.empty()) NoteFirst(inner);
}

std::string CurrentReason() {
  if (t_state.depth == 0) return std::string();
  return t_state.stated.empty() ? t_state.first : t_state.stated;
}

void SetReason(const std::string& words) {
  if (t_state.depth == 0) return;
  std::string w = Clean(words);
  if (!w.empty()) t_state.stated = std::move(w);
}

void NoteReason(const std::string& words) { NoteFirst(words); }

void NoteLoggedError(const char* line, size_t len) {
  // Tested ahead of NoteFirst's own test, so a line is copied and parsed only when its words could
  // be kept.
  if (t_state.depth == 0 || !t_state.first.empty()) return;
  NoteFirst(ReasonFromLogLine(std::string(line, len)));
}

std::string ReasonFromLogLine(const std::string& line) {
  // "name:123 words" or "name:123(function)[LEVEL][pid]: words".
  size_t colon = line.find(':');
  size_t space = line.find(' ');
  if (colon == std::string::npos || colon == 0 || (space != std::string::npos && space < colon))
    return line;
  size_t i = colon + 1;
  size_t digits = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits) return line;
  if (i < line.size() && line[i] == '(') {
    size_t end = line.find("]: ", i);
    if (end == std::string::npos) return line;
    // Lands on the space after "]:", which the next check expects: "a:12(f)[ERR][7]: no disk"
    // yields "no disk".
    i = end + 2;
  }
  if (i < line.size() && line[i] != ' ') return line;
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

}  // namespace talvenor
