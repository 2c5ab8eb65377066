// One logging function for the whole system.
//
// Each line goes to syslog and, when the host names one, to the host's log
// file: the environment variable TALVENOR_LOG_FILE, else the key "log_file"
// of <root>/etc/talvenor/host.conf. Tests read that file to see what a
// request logged. Thread safe; each line is written with one append (a
// pwrite(2) on the O_APPEND descriptor: lines never interleave).
// The file stays open between lines; a file moved or removed meanwhile is
// opened again by name at the next line after SetLogFile or a fork, else
// within a fifth of a second (the name is looked at no oftener).
//
// A line stays one line: control characters in it are written escaped
// (\n, \r, \t, \xNN), and a line longer than kMaxLogLine bytes is cut.
// Values that come from outside (account and method names, parameters,
// peers' texts) go through LogText before they are formatted in.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <string>

namespace talvenor {

void Log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VLog(int priority, const char* fmt, va_list ap);

// Writes one already formatted line (escaped and cut as above).
void LogLine(int priority, const std::string& line);

// Longest line written, in bytes (before escaping).
constexpr size_t kMaxLogLine = 8192;
// Longest outside value LogText shows, in bytes.
constexpr size_t kMaxLogValue = 256;

// Outside text made safe for a log line: backslash and control characters
// escaped (\\, \n, \r, \t, \xNN), at most `cap` bytes of it shown, then
// "...(N bytes)" telling the whole length.
std::string LogText(const std::string& value, size_t cap = kMaxLogValue);

// The log file in use ("" when none). Re-read after SetLogFile.
std::string LogFile();
void SetLogFile(const std::string& path);

}  // namespace talvenor

// syslog-compatible form used by the modules ("%s:%d ..." lines).
#define TV_LOG(prio, ...) ::talvenor::Log((prio), __VA_ARGS__)
