/*
 * Turns a cluster event into a log line and an SMTP mail, on top of a small key=value reader that
 * serves both the mail settings and the message texts. ClusterNotifyForce drives the path: it logs
 * the event, loads the host's settings, overlays the cluster's recipients and hands the event's
 * parameters to ULVOMailSendMessage, which looks up the text, fills it in and sends it with
 * libcurl. The settings object owns its strings, so it has to be released with ULVOMailFree after
 * use. NXLIBCExecv stands apart and runs a program without a shell.
 */
#include "qxc/web/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"

int NXLIBCExecv(const char* path, const char* const argv[], int wait) {
  if (!path || !argv) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(path, const_cast<char* const*>(argv));
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // Without waiting, 0 says only that the fork worked; a failed execv goes unnoticed.
  if (!wait) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt waitpid while the child still runs, so EINTR means wait again.
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  // 127 is the child's mark for a failed execv, so a program that itself exits with 127 is
  // reported as -1 too.
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

namespace {

char* Dup(const std::string& s) { return strdup(s.c_str()); }

// key=value lines of a file (first line of a key wins; '#' comments).
std::map<std::string, std::string> ReadKeyValues(const std::string& path, bool* ok) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string line;
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    // One surrounding pair of quotes is dropped after the blanks are trimmed, so a quoted value
    // can keep blanks at its ends.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line: a=b=c gives key a and value b=c.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

// Accepts 1 to 128 characters. Dots and dashes are allowed only after the first character, and
// only if asked for; a language gets neither, so it cannot be ".." or hold a slash when it becomes
// a folder name.
bool IsName(const char* s, bool allow_dot_dash) {
  if (!s || !*s || std::strlen(s) > 128) return false;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) || c == '_' || (allow_dot_dash && (c == '-' || c == '.') && p != s)) continue;
    return false;
  }
  return true;
}

// Replaces each key of the table wherever it occurs literally in the text. Keys are handled one
// after another, so text put in for an earlier key is searched again for the later ones.
std::string Fill(std::string text, PNXLIBC_SZHASH hash) {
  if (!hash) return text;
  PNXLIBC_SZLIST keys = NXLIBCSzListAlloc(1024);
  if (!keys) return text;
  int n = NXLIBCSzHashEnumKey(hash, keys);
  for (int i = 0; i < n; ++i) {
    std::string k = NXLIBCSzListGet(keys, i);
    const char* value = NXLIBCSzHashGetValue(hash, k.c_str());
    if (!value) continue;
    std::string v = value;
    // The search resumes behind the inserted value; a value that contains its own key would
    // otherwise be expanded without end.
    for (size_t pos = 0; (pos = text.find(k, pos)) != std::string::npos; pos += v.size()) {
      text.replace(pos, k.size(), v);
    }
  }
  NXLIBCSzListFree(keys);
  return text;
}

// A single header line: no line breaks.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

struct Payload {
  std::string data;
  size_t pos = 0;
};

// Read callback for libcurl: copies the next piece and moves pos on. With 10 bytes of data and
// room for 4, the calls return 4, 4, 2 and then 0, which ends the upload.
size_t ReadPayload(char* buf, size_t size, size_t n, void* arg) {
  auto* p = static_cast<Payload*>(arg);
  size_t len = std::min(size * n, p->data.size() - p->pos);
  std::memcpy(buf, p->data.data() + p->pos, len);
  p->pos += len;
  return len;
}

}  // namespace

std::string ULVOMailConfPath() { return talvenor::RootPath("/etc/talvenor/mail.conf"); }

int ULVOMailGet(PULVOMAIL* out) {
  *out = new ULVOMAIL;
  bool ok = false;
  // The settings hold the server's password: root's file.
  talvenor::ScopedRootIds root;
  auto kv = ReadKeyValues(ULVOMailConfPath(), &ok);
  PULVOMAIL m = *out;
  // Indexing the map yields an empty text for an absent key, so the fields become empty strings
  // rather than null, even when the file could not be opened.
  m->server = Dup(kv["smtp_server"]);
  m->user = Dup(kv["smtp_user"]);
  m->password = Dup(kv["smtp_password"]);
  m->sender = Dup(kv["sender"]);
  m->recipient1 = Dup(kv["recipient1"]);
  m->recipient2 = Dup(kv["recipient2"]);
  m->subject_prefix = Dup(kv["subject_prefix"]);
  int port = std::atoi(kv["smtp_port"].c_str());
  // Absent, non-numeric or out-of-range ports fall back to 25; 70000 does so as well.
  m->port = port > 0 && port < 65536 ? port : 25;
  return ok && *m->server ? 0 : -1;
}

// The strings come from strdup and need free, while the object comes from new and needs delete.
// Null is accepted.
void ULVOMailFree(PULVOMAIL m) {
  if (!m) return;
  for (char* f : {m->server, m->user, m->password, m->sender, m->recipient1, m->recipient2,
                  m->subject_prefix}) {
    free(f);
  }
  delete m;
}

// The old text is freed here, so the field must hold null or a malloc'ed string, and pointers to
// the old text become invalid.
void ULVOMailSetText(char** field, const std::string& value) {
  free(*field);
  *field = Dup(value);
}

int ULVOMailReadByTagAndConvertRealEx(const char* lang, const char* tag, char* out, size_t size,
                                      char** extra, PNXLIBC_SZHASH hash, const char* texts_dir) {
  // Cleared before any check, so the caller may free it after a failure too.
  if (extra) *extra = nullptr;
  if (!IsName(lang, false) || !IsName(tag, true) || !texts_dir || !out || size == 0) return -1;
  bool ok = false;
  auto kv = ReadKeyValues(std::string(texts_dir) + "/" + lang + "/strings", &ok);
  auto it = kv.find(tag);
  if (!ok || it == kv.end()) return -1;
  std::string text = Fill(it->second, hash);
  std::snprintf(out, size, "%s", text.c_str());
  if (extra) *extra = Dup(text);
  // This is the full length, not the length after cutting: a result of size or more means that out
  // holds only the beginning.
  return static_cast<int>(text.size());
}

int ULVOMailSendMessage(const char* tag, PNXLIBC_SZHASH hash, int /*flags*/, PULVOMAIL mail) {
  if (!tag || !mail || !mail->server || !*mail->server) return -1;
  std::vector<std::string> to;
  for (const char* r : {mail->recipient1, mail->recipient2}) {
    if (r && *r) to.emplace_back(r);
  }
  if (to.empty()) return -1;
  char text[1024];
  std::string lang = "enu";
  if (ULVOMailReadByTagAndConvertRealEx(lang.c_str(), tag, text, sizeof(text), nullptr, hash,
                                        talvenor::RootPath("/var/packages/Talvenor/target/ui/texts").c_str()) < 0) {
    // An event without a text still goes out, with its tag as subject and body.
    std::snprintf(text, sizeof(text), "%s", tag);
  }
  const std::string sender = mail->sender && *mail->sender ? mail->sender : "talvenor@localhost";
  Payload p;
  // The To header names the first recipient only; the others get the mail through the SMTP
  // recipient list below. Line breaks are removed from header values because a break would start a
  // new header or the body.
  p.data = "From: " + OneLine(sender) + "\r\nTo: " + OneLine(to[0]) + "\r\nSubject: " +
           OneLine(std::string(mail->subject_prefix ? mail->subject_prefix : "") + " " + text) + "\r\n\r\n" +
           text + "\r\n";
  CURL* c = curl_easy_init();
  if (!c) return -1;
  const std::string url = "smtp://" + std::string(mail->server) + ":" + std::to_string(mail->port);
  curl_slist* rcpt = nullptr;
  for (const auto& r : to) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + sender + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  if (mail->user && *mail->user) {
    curl_easy_setopt(c, CURLOPT_USERNAME, mail->user);
    curl_easy_setopt(c, CURLOPT_PASSWORD, mail->password ? mail->password : "");
  }
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadPayload);
  // libcurl keeps just the pointer, so p must live until the transfer is over. The same holds for
  // the recipient list, which is freed only afterwards.
  curl_easy_setopt(c, CURLOPT_READDATA, &p);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? 0 : -1;
}

namespace UlvoQXC {

int NotifySettingGet(Json::Value& settings) {
  Json::Value v;
  int rc = DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Get(v, "notify_setting");
  // 2 means that no record exists, which counts as empty settings. Other positive codes become
  // -EIO so that callers see only 0 or a negative value, and settings stays untouched on failure.
  if (rc == 2) {
    settings = Json::Value(Json::objectValue);
    return 0;
  }
  if (rc != 0) return rc < 0 ? rc : -EIO;
  if (!v.isObject()) return -EINVAL;
  settings = v;
  return 0;
}

namespace {

// Appends {"event","params","time"} as one JSON line to
// <root>/var/log/talvenor/cluster_notify.log (root's, 0644). 0, or -1.
int ClusterNotifyLogAppend(int event_id, const Json::Value& params) {
  Json::Value line(Json::objectValue);
  line["event"] = event_id;
  line["params"] = params;
  line["time"] = static_cast<Json::Int64>(time(nullptr));
  const std::string path = talvenor::RootPath("/var/log/talvenor/cluster_notify.log");
  talvenor::ScopedRootIds root;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // O_NOFOLLOW makes the open fail if the log's own name is a symbolic link, and O_APPEND places
  // each write at the current end of the file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const std::string text = talvenor::JsonToString(line) + "\n";
  // Record and newline go out in one write, so lines of several writers do not mix; a short write
  // counts as failure.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace

int ClusterNotifyForce(int event_id, const Json::Value& params) {
  // The line is written first: a mail that cannot go out loses no record.
  int logged = ClusterNotifyLogAppend(event_id, params);
  Json::Value settings;
  PULVOMAIL mail = nullptr;
  int rc = ULVOMailGet(&mail);
  if (rc == 0) rc = NotifySettingGet(settings);
  if (rc == 0) {
    const Json::Value& to = settings[DB::_k::mail_recipient];
    // The cluster's list overrides the host's recipients position by position: with one entry, the
    // host's recipient2 still gets the mail.
    if (to.isArray() && to.size() > 0) ULVOMailSetText(&mail->recipient1, to[0].asString());
    if (to.isArray() && to.size() > 1) ULVOMailSetText(&mail->recipient2, to[1].asString());
    PNXLIBC_SZHASH hash = NXLIBCSzHashAlloc(1024);
    if (params.isObject()) {
      for (const auto& k : params.getMemberNames()) {
        // Only text parameters are filled in; a number or an object leaves its key standing in the
        // message.
        if (params[k].isString()) NXLIBCSzHashSetValue(hash, k.c_str(), params[k].asCString());
      }
    }
    rc = ULVOMailSendMessage(("event_" + std::to_string(event_id)).c_str(), hash, 0, mail);
    NXLIBCSzHashFree(hash);
  }
  ULVOMailFree(mail);
  // A mail failure takes precedence over the log's result, so a nonzero answer does not tell
  // whether the line was written.
  return rc != 0 ? rc : logged;
}

}  // namespace UlvoQXC
