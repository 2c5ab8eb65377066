// NAS mail library and notification helpers used by the cluster's
// notifications, with C-style entry points:
//
// - ULVOMailGet/ULVOMailFree: the host's mail settings, read from the
//   key=value file <root>/etc/talvenor/mail.conf (keys smtp_server,
//   smtp_port (25), smtp_user, smtp_password, sender, recipient1,
//   recipient2, subject_prefix).
// - ULVOMailSendMessage: one message over SMTP (libcurl, no TLS demanded),
//   subject "<prefix> <text>" and the text as body, to the non-empty
//   recipients.
// - ULVOMailReadByTagAndConvertRealEx: the text of a message tag in
//   "<texts>/<lang>/strings" (key=value lines), with every named value of
//   the table replaced. The tag is only ever a key and the language only a
//   folder name of letters, digits and '_': anything else is refused.
// - NXLIBCSzHash* (from nxlib): a small text-to-text table; NXLIBCExecv: runs a program
//   with an argument list (no shell) and waits for it.
// - NotifySettingGet / ClusterNotifyForce: the cluster's notification
//   settings (ClusterController part "notify_setting") and a forced mail.
//
// Thread safety: every call works on its own objects; any thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>

#include "nxlib/nxlib.h"  // NXLIBCSzHash*


// Runs `path` with the null-terminated `argv` (no shell, no search path);
// with `wait` nonzero waits for it. Its exit status (0 when not waited),
// -1 when it could not run or died by a signal.
int NXLIBCExecv(const char* path, const char* const argv[], int wait);

struct ULVOMAIL {
  char* server = nullptr;
  int port = 25;
  char* user = nullptr;
  char* password = nullptr;
  char* sender = nullptr;
  char* recipient1 = nullptr;
  char* recipient2 = nullptr;
  char* subject_prefix = nullptr;
};
using PULVOMAIL = ULVOMAIL*;

// The mail settings file (under the host root).
std::string ULVOMailConfPath();
// Reads the settings into a new object (*out); 0 on success, -1 when the
// file is missing or names no server. *out is set in every case and must be
// given to ULVOMailFree.
int ULVOMailGet(PULVOMAIL* out);
void ULVOMailFree(PULVOMAIL mail);
// Replaces one text field of the settings with a copy of `value`.
void ULVOMailSetText(char** field, const std::string& value);

// Reads the text of `tag` in language `lang` from `texts_dir` into `out`
// (`size` bytes, cut), replacing the table's keys by their values. *extra
// gets a malloc'ed copy of the whole text (free it). The text's length, or
// -1 when the tag or language is refused or has no text.
int ULVOMailReadByTagAndConvertRealEx(const char* lang, const char* tag, char* out, size_t size,
                                      char** extra, PNXLIBC_SZHASH hash, const char* texts_dir);

// Sends the message of `tag` with `hash` filled in. 0 when the server took
// it, -1 otherwise.
int ULVOMailSendMessage(const char* tag, PNXLIBC_SZHASH hash, int flags, PULVOMAIL mail);

namespace UlvoQXC {

// The cluster's notification settings ({} when none are stored). 0 on
// success, negative when the store cannot be read.
int NotifySettingGet(Json::Value& settings);
// Records event `event_id` as one JSON line {"event","params","time"} in
// <root>/var/log/talvenor/cluster_notify.log, then mails it ("event_<id>"
// tag, `params` as named values) to the cluster's recipients whether or not
// mail is enabled. 0 when recorded and sent.
int ClusterNotifyForce(int event_id, const Json::Value& params);

}  // namespace UlvoQXC
