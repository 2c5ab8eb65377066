// One logging function for the whole system.
//
// Each line goes to syslog and, when the host names one, to the host's log
// file: the environment variable TALVENOR_LOG_FILE, else the key "log_file"
// of <root>/etc/talvenor/host.conf. Tests read that file to see what a
// request logged. Thread safe; each line is written with one write(2).
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <string>

namespace talvenor {

void Log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VLog(int priority, const char* fmt, va_list ap);

// Writes one already formatted line.
void LogLine(int priority, const std::string& line);

// The log file in use ("" when none). Re-read after SetLogFile.
std::string LogFile();
void SetLogFile(const std::string& path);

}  // namespace talvenor

// syslog-compatible form used by the modules ("%s:%d ..." lines).
#define TV_LOG(prio, ...) ::talvenor::Log((prio), __VA_ARGS__)
