// statekeeper: the host's state daemon.
//
// Keeps named values for the host's other processes in memory, each entry
// {"val": text or object of texts, "idx": change index}. Clients send one
// JSON request per message on the request endpoint and get one JSON reply;
// after each change the key and the new change counter are published on the
// broadcast endpoint. The store and the counter are saved to two files and
// read back at start.
//
// Requests are applied one at a time in arrival order, on one thread, and
// answered in groups: a change's reply (and any reply after it) is held
// until the files hold that change; then the replies go out in request
// order, each change's broadcast right after its reply. Requests that
// arrive while one save is on its way wait on the socket and are applied
// and saved together by the next one: a save costs one flush of the data
// file and one of its folder (and one of the index file after a delete),
// however many changes it holds.
//
// Files: the index file holds the counter, the data file the whole store
// (an object of entries). The data file is replaced whole and atomically:
// the new text goes to a spare file beside it (`.spare`, the previous
// version), is flushed, and the two names are exchanged; where the file
// system cannot exchange names, a new temporary file is renamed over it.
// The index file is overwritten in place (a few bytes, one sector); it is
// flushed only when the data file does not already prove the counter, since
// a start takes the larger of the saved counter and the entries' indexes.
//
// Each entry keeps its JSON text as the data file holds it (with a few
// spaces of room to grow), so a save writes those texts as they are instead
// of encoding the whole store again, and a get answers with the stored text
// of the value.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "qxc/state/sock.h"
#include "qxc/state/stated.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace {

constexpr char kSrc[] = "statekeeper.cc";
constexpr char kDataFile[] = "/tmp/qxc.stated.data";
constexpr char kIndexFile[] = "/tmp/qxc.stated.index";
// The data file's previous version, overwritten by the next save.
constexpr char kSpareSuffix[] = ".spare";
// Request text shown in a log line is cut to this many bytes.
constexpr size_t kLoggedRequestBytes = 1024;
// Largest data or index file loaded at start.
constexpr off_t kMaxFileBytes = off_t{1} << 30;
// Requests applied but not answered are bounded: past this many requests, or
// this many bytes of held replies and replaced entry texts kept for the
// save on its way, the daemon waits for that save before it reads more.
constexpr size_t kMaxHeldRequests = 1024;
constexpr size_t kMaxHeldBytes = size_t{64} << 20;
// Entry texts at least this long are written from where they lie (and laid
// out first); shorter neighbouring ones are gathered into one write.
constexpr size_t kDirectWriteBytes = size_t{64} << 10;

#define SK_LOG(prio, fmt, ...) \
  ::talvenor::Log((prio), "%s:%d " fmt, kSrc, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// A request or message text fit for a log line: secret members masked, cut
// to a bounded length.
std::string Shown(const Json::Value& req) {
  return talvenor::LogText(talvenor::RedactedText(req), kLoggedRequestBytes);
}

std::string ShownText(const std::string& text) {
  Json::Value v;
  if (talvenor::JsonParse(text, &v)) return Shown(v);
  return talvenor::LogText(text, kLoggedRequestBytes);
}

// Appends `s` as a JSON string, as the JSON writer emits it: quote,
// backslash and control characters escaped, every other byte as it is.
void AppendQuoted(std::string* out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const char* p = s.data();
  size_t plain = 0;  // start of the run of bytes not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(p + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        *out += "\\u00";
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(p + plain, s.size() - plain);
  out->push_back('"');
}

enum class FileState { kMissing, kRefused, kRead };

// Reads a whole state file. Refuses (without following it) a link, anything
// but a regular file, a file not owned by this process's user, and a file
// larger than kMaxFileBytes.
FileState ReadStateFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileState::kMissing;
    SK_LOG(LOG_ERR, "Refused to read %s: %m", path.c_str());
    return FileState::kRefused;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > kMaxFileBytes) {
    SK_LOG(LOG_ERR, "Refused to read %s: not a regular file of this user", path.c_str());
    ::close(fd);
    return FileState::kRefused;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SK_LOG(LOG_ERR, "Failed to read %s: %m", path.c_str());
      ::close(fd);
      return FileState::kRefused;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxFileBytes)) {
      ::close(fd);
      return FileState::kRefused;
    }
  }
  ::close(fd);
  return FileState::kRead;
}

// An entry is kept when it is an object whose "val" is a text or an object
// of texts; its "idx" is taken when it is an unsigned 64-bit number.
bool UsableEntry(const Json::Value& e) {
  if (!e.isObject()) return false;
  const Json::Value& val = e["val"];
  if (val.isString()) return true;
  if (!val.isObject()) return false;
  for (const auto& name : val.getMemberNames())
    if (!val[name].isString()) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Saving

// Writes `len` bytes at `offset` of `fd`. False on a write failure.
bool WriteAt(int fd, const char* data, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// True when `fd` is still the file named `path` (not replaced, not removed).
bool StillNamed(int fd, const std::string& path) {
  struct stat a, b;
  return fd >= 0 && ::fstat(fd, &a) == 0 && a.st_nlink > 0 && ::lstat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Creates a new empty file (mode 0600) beside `path`; its descriptor, and
// its name in *tmp, or -1.
int CreateBeside(const std::string& path, std::string* tmp) {
  *tmp = path + ".tmpXXXXXX";
  int fd = ::mkostemp(tmp->data(), O_CLOEXEC);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    ::unlink(tmp->c_str());
    CloseFd(&fd);
  }
  return fd;
}

// An entry text handed to a save, with its length and the number that
// names this text (never reused for another).
struct JobText {
  const std::string* text;
  size_t size;
  uint64_t id;
};

// One save: the counter and the store's entry texts. The texts stay
// unchanged and alive until the save is done.
struct SaveJob {
  uint64_t counter = 0;
  bool flush_index = false;
  std::vector<JobText> entries;
};

// What a save achieved.
struct SaveResult {
  bool index_ok = false;  // the index file holds the counter (flushed when asked)
  bool data_ok = false;   // the data file holds the store, flushed and in place
};

// The data and index files. Used by one thread at a time.
//
// The data file and its spare are this process's own files; for each, the
// entry texts it holds and where are remembered, so a save writes into the
// spare only the entries that are not already there at their place: the
// file's text is the same as a full write, but a change costs the pages it
// touches, not the whole store (so neither many keys nor one large value
// make every save write the whole store again).
class StoreFiles {
 public:
  StoreFiles(std::string data_path, std::string index_path)
      : data_path_(std::move(data_path)),
        spare_path_(data_path_ + kSpareSuffix),
        index_path_(std::move(index_path)) {
    auto slash = data_path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : data_path_.substr(0, slash);
  }
  ~StoreFiles() {
    CloseFd(&index_fd_);
    CloseFd(&data_.fd);
    CloseFd(&spare_.fd);
  }
  StoreFiles(const StoreFiles&) = delete;
  StoreFiles& operator=(const StoreFiles&) = delete;

  // Writes the index file, then the data file, then makes the folder's
  // names durable. With data_ok, the data file on disk is the job's store;
  // with index_ok (and flush_index), the index file is the job's counter.
  SaveResult Save(const SaveJob& job);

 private:
  // An entry text, with the separator before it, at a place in a file.
  struct Placed {
    off_t offset;
    size_t len;
    uint64_t id;
    bool operator==(const Placed&) const = default;
  };
  // A file of this process and the entry texts known to be in it, by
  // place.
  struct OwnFile {
    int fd = -1;
    std::vector<Placed> placed;
  };
  // An entry text in the laid out data file: its separator ("{" or ",")
  // lies at `offset`, the text right after it.
  struct Item {
    const std::string* text;
    size_t size;
    off_t offset;
    uint64_t id;
  };

  bool WriteIndex(uint64_t counter, bool flush);
  // Lays out the data file's text: "{", the entries joined by ",", "}";
  // large texts first, so their places move only when a large text before
  // them changes length.
  void Layout(const SaveJob& job);
  // Writes the laid out text into `f` (skipping entry texts it already
  // holds at their place), cuts it to length and flushes it.
  bool Fill(OwnFile* f);
  // Writes the laid out text into a new file renamed over `path`.
  bool Replace(const std::string& path, OwnFile* f);
  bool WriteData(const SaveJob& job);
  bool SyncFolder();

  std::string data_path_, spare_path_, index_path_, dir_;
  int index_fd_ = -1;  // the index file, overwritten in place
  off_t index_size_ = 0;
  OwnFile data_;   // the data file
  OwnFile spare_;  // the spare, while exchanging names works
  bool spare_failed_ = false;
  std::vector<Item> items_;  // the laid out text
  off_t total_ = 0;          // its length
  std::string staging_;      // neighbouring small texts gathered for one write
};

SaveResult StoreFiles::Save(const SaveJob& job) {
  SaveResult r;
  r.index_ok = WriteIndex(job.counter, job.flush_index);
  r.data_ok = WriteData(job);
  if (!SyncFolder()) r.data_ok = r.index_ok = false;
  return r;
}

bool StoreFiles::WriteIndex(uint64_t counter, bool flush) {
  char num[32];
  const int n = std::snprintf(num, sizeof(num), "%" PRIu64, counter);
  if (StillNamed(index_fd_, index_path_)) {
    // A counter never gets shorter: the text is overwritten whole in one
    // write of a few bytes, never torn by a kill.
    if (WriteAt(index_fd_, num, static_cast<size_t>(n), 0) &&
        (index_size_ <= n || ::ftruncate(index_fd_, n) == 0) &&
        (!flush || ::fdatasync(index_fd_) == 0)) {
      index_size_ = n;
      return true;
    }
  }
  CloseFd(&index_fd_);
  std::string tmp;
  int fd = CreateBeside(index_path_, &tmp);
  if (fd < 0) return false;
  if (!WriteAt(fd, num, static_cast<size_t>(n), 0) || (flush && ::fdatasync(fd) != 0) ||
      ::rename(tmp.c_str(), index_path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return false;
  }
  index_fd_ = fd;
  index_size_ = n;
  return true;
}

void StoreFiles::Layout(const SaveJob& job) {
  items_.clear();
  off_t offset = 0;
  for (bool large : {true, false}) {
    for (const auto& e : job.entries) {
      if ((e.size >= kDirectWriteBytes) != large) continue;
      items_.push_back(Item{e.text, e.size, offset, e.id});
      offset += 1 + static_cast<off_t>(e.size);
    }
  }
  total_ = items_.empty() ? 2 : offset + 1;
}

bool StoreFiles::Fill(OwnFile* f) {
  std::vector<Placed> known;
  known.swap(f->placed);  // unknown while half written
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return false;
  // Neighbouring texts to write are gathered and written at once; large
  // ones are written from where they lie.
  staging_.clear();
  off_t run_at = 0;
  auto end_run = [&] {
    bool ok = staging_.empty() || WriteAt(f->fd, staging_.data(), staging_.size(), run_at);
    staging_.clear();
    return ok;
  };
  auto stage = [&](off_t at, char sep, const char* data, size_t len) {
    if (staging_.empty()) run_at = at;
    staging_.push_back(sep);
    staging_.append(data, len);
  };
  size_t k = 0;  // `known` and items_ are both in the order of their places
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    const Placed want{it.offset, it.size + 1, it.id};
    while (k < known.size() && known[k].offset < it.offset) ++k;
    if (k < known.size() && known[k] == want &&
        it.offset + static_cast<off_t>(want.len) <= st.st_size) {
      if (!end_run()) return false;  // this very text is there already
      continue;
    }
    const char sep = i == 0 ? '{' : ',';
    if (it.size >= kDirectWriteBytes) {
      if (!end_run() || !WriteAt(f->fd, &sep, 1, it.offset) ||
          !WriteAt(f->fd, it.text->data(), it.size, it.offset + 1))
        return false;
    } else {
      if (!staging_.empty() && run_at + static_cast<off_t>(staging_.size()) != it.offset &&
          !end_run())
        return false;
      stage(it.offset, sep, it.text->data(), it.size);
    }
  }
  if (items_.empty()) {
    stage(0, '{', "}", 1);
  } else {
    if (!staging_.empty() && run_at + static_cast<off_t>(staging_.size()) != total_ - 1 &&
        !end_run())
      return false;
    if (staging_.empty()) run_at = total_ - 1;
    staging_.push_back('}');
  }
  if (!end_run() || (st.st_size > total_ && ::ftruncate(f->fd, total_) != 0) ||
      ::fdatasync(f->fd) != 0)
    return false;
  f->placed.reserve(items_.size());
  for (const Item& it : items_) f->placed.push_back(Placed{it.offset, it.size + 1, it.id});
  return true;
}

bool StoreFiles::Replace(const std::string& path, OwnFile* f) {
  CloseFd(&f->fd);
  f->placed.clear();
  std::string tmp;
  int fd = CreateBeside(path, &tmp);
  if (fd < 0) return false;
  OwnFile fresh;
  fresh.fd = fd;
  if (!Fill(&fresh) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    CloseFd(&fresh.fd);
    return false;
  }
  *f = std::move(fresh);
  return true;
}

bool StoreFiles::WriteData(const SaveJob& job) {
  Layout(job);
  if (StillNamed(data_.fd, data_path_) && StillNamed(spare_.fd, spare_path_)) {
    // The spare takes the new text, then the two names are exchanged: the
    // data file is never seen half written.
    if (Fill(&spare_)) {
      if (::renameat2(AT_FDCWD, spare_path_.c_str(), AT_FDCWD, data_path_.c_str(),
                      RENAME_EXCHANGE) == 0) {
        std::swap(data_, spare_);
        return true;
      }
      spare_failed_ = true;  // names cannot be exchanged here
    }
    CloseFd(&spare_.fd);
    spare_.placed.clear();
  }
  if (!Replace(data_path_, &data_)) return false;
  if (!spare_failed_ && !StillNamed(spare_.fd, spare_path_)) {
    // Sets up the spare for the next save: an empty file of this user.
    // Where this fails (a name taken by another user or by a folder), every
    // save makes a new file instead.
    CloseFd(&spare_.fd);
    spare_.placed.clear();
    std::string tmp;
    int fd = CreateBeside(spare_path_, &tmp);
    if (fd >= 0 && ::rename(tmp.c_str(), spare_path_.c_str()) == 0) {
      spare_.fd = fd;
    } else {
      if (fd >= 0) {
        ::unlink(tmp.c_str());
        ::close(fd);
      }
      spare_failed_ = true;
    }
  }
  return true;
}

bool StoreFiles::SyncFolder() {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Runs one save at a time on the serving thread and signals an eventfd when
// it is done, so the replies it covers go out from the serving loop (see
// Stated::HandleFdReady). The save runs in place rather than on a thread of
// its own: handing each save to a second thread and its end back cost two
// thread wake-ups per save, more than applying the next requests while the
// files are written gained on a busy machine. Requests that arrive during a
// save wait on the socket and are applied, and saved together, right after
// its replies.
class Saver {
 public:
  explicit Saver(StoreFiles* files) : files_(files) {}
  ~Saver() { CloseFd(&event_fd_); }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Creates the eventfd. False when there is none.
  bool Init() {
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return event_fd_ >= 0;
  }

  // Readable when a save is done.
  int EventFd() const { return event_fd_; }
  // A save was started and not yet finished with Finish.
  bool Busy() const { return busy_; }
  // The job for the next Start; fill it while not Busy.
  SaveJob& Job() { return job_; }

  // Saves Job() and signals the eventfd. Requires !Busy().
  void Start() {
    busy_ = true;
    try {
      result_ = files_->Save(job_);
    } catch (const std::exception&) {
      result_ = SaveResult{};
    }
    uint64_t one = 1;
    while (::write(event_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  // Returns the result of the save started; Job() is then free again (its
  // entries released).
  SaveResult Finish() {
    uint64_t n;
    while (::read(event_fd_, &n, sizeof(n)) < 0 && errno == EINTR) {
    }
    busy_ = false;
    job_.entries.clear();
    return result_;
  }

 private:
  StoreFiles* files_;
  int event_fd_ = -1;
  bool busy_ = false;
  SaveJob job_;
  SaveResult result_;
};

// ---------------------------------------------------------------------------
// The store

// One stored entry.
struct Entry {
  bool is_object = false;
  std::map<std::string, std::string> members;  // the value, when an object
  uint64_t idx = 0;
  // The entry as the data file holds it: "key":{"val":VALUE,"idx":N}; the
  // JSON text of the value lies at [val_at, val_at + val_len). Never
  // changed once made (a save may still be writing it): a change makes a
  // new one. Owned by the store's slot `slot`.
  const std::string* text = nullptr;
  size_t slot = SIZE_MAX;
  size_t val_at = 0;
  size_t val_len = 0;

  // The value's JSON text.
  std::string_view Val() const { return std::string_view(*text).substr(val_at, val_len); }
};

// Spaces an entry text gets after it to grow into: a change that keeps the
// text within its room leaves every later entry at its place in the data
// file, so a save writes only the pages it touches.
size_t Slack(size_t len) { return std::min<size_t>(8 + len / 16, 4096); }

// Makes the entry's text from the key, the value and the index, followed by
// spaces up to the length of its previous text when that still fits well,
// else with fresh room; sets where the value lies in it. `value_text`, when
// given, is the value's JSON text already made.
std::unique_ptr<const std::string> Render(const std::string& key, Entry* e,
                                          std::string_view value_text = {}) {
  auto t = std::make_unique<std::string>();
  AppendQuoted(t.get(), key);
  *t += ":{\"val\":";
  e->val_at = t->size();
  if (!value_text.empty()) {
    *t += value_text;
  } else if (e->is_object) {
    *t += '{';
    bool first = true;
    for (const auto& [name, v] : e->members) {
      if (!first) *t += ',';
      first = false;
      AppendQuoted(t.get(), name);
      *t += ':';
      AppendQuoted(t.get(), v);
    }
    *t += '}';
  }
  e->val_len = t->size() - e->val_at;
  *t += ",\"idx\":";
  *t += std::to_string(e->idx);
  *t += '}';
  const size_t len = t->size();
  const size_t before = e->text ? e->text->size() : 0;
  const bool fits = before >= len && before - len <= 2 * Slack(len);
  const size_t target = fits ? before : len + Slack(len);
  t->append(target - len, ' ');
  return t;
}

// A reply {"retcode":rc,"retval":VALUE,"retidx":idx}; `value` is JSON text.
std::string Reply(int rc, std::string_view value, uint64_t idx) {
  std::string r;
  r.reserve(value.size() + 48);
  r += "{\"retcode\":";
  r += std::to_string(rc);
  r += ",\"retval\":";
  r += value;
  r += ",\"retidx\":";
  r += std::to_string(idx);
  r += '}';
  return r;
}

constexpr std::string_view kNoValue = "\"\"";

class Stated : public UlvoQXC::IPC::SOCKReply {
 public:
  Stated() = default;
  // The request endpoint.
  std::string Endpoint() const override { return UlvoQXC::State::kStatedEndpoint; }
  // Stops saving, drops the replies still held, closes the publish socket;
  // then the base closes the request socket.
  ~Stated() override {
    saver_.reset();
    retired_.clear();
    open_.clear();
    saving_.clear();
    pub_.reset();
  }

  // Loads the store and the counter from the two files (start-up step 5).
  void Load();
  // Binds both sockets (start-up step 6). False after logging on failure.
  bool Bind();
  // Serves for ever (start-up step 7). Returns only when not bound.
  void Serve();

 protected:
  // Applies one request and holds its reply.
  void HandleMsg(UlvoQXC::IPC::ReplySocket& sock) override;
  // No request is waiting: saves or answers what is held, when it can.
  void HandleBurstEnd() override;
  // A save is done: answers what it covered.
  void HandleFdReady() override;

 private:
  // A request applied whose reply is not sent yet.
  struct Held {
    std::unique_ptr<UlvoQXC::IPC::ReplySocket> sock;
    std::string reply;
    bool changed = false;  // the request moved the counter: broadcast
    std::string key;
    uint64_t counter = 0;  // the counter after the request
  };

  // Reads, checks and applies one request; its reply is held.
  void Take(UlvoQXC::IPC::ReplySocket& sock);
  // Runs one well-formed request; returns the reply text.
  std::string Run(const Json::Value& req, const std::string& text);
  // Moves the counter on by one for a change.
  void Advance();
  // Makes `text` the entry's text, in the entry's slot or a new one.
  void Keep(Entry* e, std::unique_ptr<const std::string> text);
  // Frees the entry's slot before the entry is removed.
  void Drop(Entry* e);
  // Takes an entry text that is replaced or removed out of its slot; keeps
  // it alive while a save that may be writing it is on its way.
  void Retire(std::unique_ptr<const std::string>* text);
  // With no save on its way: starts one for the held changes, or answers
  // the held requests when they changed nothing.
  void Pump();
  // Waits for the save on its way, logs its failures and answers the
  // requests it covered.
  void FinishSave();
  // Sends the replies and broadcasts of `held` in order and empties it.
  void Answer(std::vector<Held>* held);
  void Broadcast(const std::string& key, uint64_t counter);

  std::unique_ptr<zmq::socket_t> pub_;
  std::map<std::string, Entry> store_;
  // The entries' texts, in no particular order (the data file's order);
  // null slots are free and listed in free_slots_.
  std::vector<std::unique_ptr<const std::string>> slots_;
  // Each slot's text length and the number naming its text (see JobText).
  struct SlotInfo {
    size_t size = 0;
    uint64_t id = 0;
  };
  std::vector<SlotInfo> slot_info_;
  std::vector<size_t> free_slots_;
  uint64_t last_text_id_ = 0;
  uint64_t counter_ = 0;
  // The store holds an entry changed at the current counter, so the data
  // file alone proves the counter (not so after a delete).
  bool counter_in_data_ = false;
  bool dirty_ = false;           // changes not handed to a save yet
  std::vector<Held> open_;       // applied after the save on its way began
  size_t open_bytes_ = 0;
  std::vector<Held> saving_;     // answered when the save on its way is done
  std::vector<std::unique_ptr<const std::string>> retired_;  // see Retire
  size_t retired_bytes_ = 0;
  std::string data_path_ = talvenor::RootPath(kDataFile);
  std::string index_path_ = talvenor::RootPath(kIndexFile);
  std::unique_ptr<StoreFiles> files_;
  std::unique_ptr<Saver> saver_;
};

void Stated::Load() {
  store_.clear();
  slots_.clear();
  slot_info_.clear();
  free_slots_.clear();
  counter_ = 0;

  // The saved counter, whenever it is readable: the counter never starts
  // below a value it once had.
  bool index_ok = false;
  uint64_t index = 0;
  std::string text;
  if (ReadStateFile(index_path_, &text) == FileState::kRead) {
    Json::Value v;
    if (talvenor::JsonParse(text, &v) && v.isUInt64()) {
      index = v.asUInt64();
      index_ok = true;
    }
  }

  FileState data_state = ReadStateFile(data_path_, &text);
  Json::Value data;
  if (data_state == FileState::kMissing) {
    SK_LOG(LOG_INFO, "start with empty data");
    counter_ = index;
    return;
  }
  if (data_state != FileState::kRead || !talvenor::JsonParse(text, &data) || !data.isObject()) {
    SK_LOG(LOG_ERR, "start with corrupted data");
    counter_ = index;
    return;
  }
  text.clear();
  text.shrink_to_fit();

  uint64_t top = index;
  std::vector<std::string> no_idx;
  for (const auto& key : data.getMemberNames()) {
    const Json::Value& e = data[key];
    if (!UsableEntry(e)) {
      SK_LOG(LOG_ERR, "Dropped malformed entry [%s]", talvenor::LogText(key).c_str());
      continue;
    }
    Entry entry;
    const Json::Value& val = e["val"];
    std::string val_text;
    if (val.isObject()) {
      entry.is_object = true;
      for (const auto& name : val.getMemberNames()) entry.members[name] = val[name].asString();
    } else {
      AppendQuoted(&val_text, val.asString());
    }
    if (e["idx"].isUInt64()) {
      entry.idx = e["idx"].asUInt64();
      if (entry.idx > top) top = entry.idx;
    } else {
      no_idx.push_back(key);
    }
    Entry& stored = store_[key];
    stored = std::move(entry);
    Keep(&stored, Render(key, &stored, val_text));
    // The parsed copy of this entry is no longer needed.
    data.removeMember(key);
  }
  counter_ = top;
  // An entry without a usable index counts as changed at the current counter.
  for (const auto& key : no_idx) {
    Entry& e = store_[key];
    e.idx = counter_;
    std::string val_text(e.Val());
    Keep(&e, Render(key, &e, val_text));
  }

  if (index_ok)
    SK_LOG(LOG_ERR, "start with data");
  else
    SK_LOG(LOG_ERR, "start with corrupted index");
}

bool Stated::Bind() {
  if (Init(Endpoint()) != 0) {
    SK_LOG(LOG_ERR, "Failed to init");
    return false;
  }
  try {
    pub_ = std::make_unique<zmq::socket_t>(*Context(), zmq::socket_type::pub);
  } catch (const zmq::error_t& e) {
    SK_LOG(LOG_ERR, "Failed to create socket, %s", e.what());
    return false;
  }
  int linger = 0;
  zmq_setsockopt(pub_->handle(), ZMQ_LINGER, &linger, sizeof(linger));
  if (UlvoQXC::IPC::LimitPeersToOwner(*pub_) != 0 ||
      zmq_bind(pub_->handle(), UlvoQXC::State::kStatedBroadcastEndpoint) != 0) {
    SK_LOG(LOG_ERR, "Failed to bind, %s", zmq_strerror(zmq_errno()));
    pub_.reset();
    return false;
  }
  files_ = std::make_unique<StoreFiles>(data_path_, index_path_);
  saver_ = std::make_unique<Saver>(files_.get());
  if (!saver_->Init()) {
    SK_LOG(LOG_ERR, "Failed to init saving, %s", std::strerror(errno));
    saver_.reset();
    pub_.reset();
    return false;
  }
  WatchFd(saver_->EventFd());
  return true;
}

void Stated::Serve() {
  if (!pub_) {
    SK_LOG(LOG_ERR, "Failed to init stated");
    return;
  }
  for (;;) {
    // No exception of a library ends the daemon: the failure is logged and
    // serving goes on.
    try {
      Poll(1);
    } catch (const std::exception& e) {
      SK_LOG(LOG_ERR, "Failed to serve, %s", e.what());
    }
  }
}

void Stated::Advance() {
  ++counter_;
  dirty_ = true;
}

// Makes room for `n` elements in `v`, growing it geometrically.
template <typename T>
void MakeRoom(std::vector<T>* v, size_t n) {
  if (v->capacity() < n) v->reserve(std::max(n, v->capacity() * 2));
}

// Where an allocation fails, these leave the entry and the slots as they
// were (a text a save may be writing is never freed early).
void Stated::Keep(Entry* e, std::unique_ptr<const std::string> text) {
  if (e->slot == SIZE_MAX) {
    if (free_slots_.empty()) {
      MakeRoom(&slots_, slots_.size() + 1);
      MakeRoom(&slot_info_, slots_.size() + 1);
      MakeRoom(&free_slots_, slots_.size() + 1);  // for Drop
      slots_.emplace_back();
      slot_info_.emplace_back();
      e->slot = slots_.size() - 1;
    } else {
      e->slot = free_slots_.back();
      free_slots_.pop_back();
    }
  }
  Retire(&slots_[e->slot]);
  e->text = text.get();
  slots_[e->slot] = std::move(text);
  slot_info_[e->slot] = SlotInfo{e->text->size(), ++last_text_id_};
}

void Stated::Drop(Entry* e) {
  if (e->slot == SIZE_MAX) return;
  Retire(&slots_[e->slot]);
  free_slots_.push_back(e->slot);  // never grows past the reserved room
  e->slot = SIZE_MAX;
  e->text = nullptr;
}

void Stated::Retire(std::unique_ptr<const std::string>* text) {
  if (!*text) return;
  if (saver_ && saver_->Busy()) {
    MakeRoom(&retired_, retired_.size() + 1);
    retired_bytes_ += (*text)->size();
    retired_.push_back(std::move(*text));
  } else {
    text->reset();
  }
}

std::string Stated::Run(const Json::Value& req, const std::string& text) {
  const Json::Value& act_v = req["act"];
  const Json::Value& key_v = req["key"];
  const Json::Value& val_v = req["val"];
  if (!act_v.isInt() || !key_v.isString() || !val_v.isString()) {
    SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
    return Reply(-1, kNoValue, 0);
  }
  const int act = act_v.asInt();
  const std::string key = key_v.asString();
  auto it = store_.find(key);
  const bool has = it != store_.end();

  switch (act) {
    case UlvoQXC::State::kActDump: {
      std::string all = "{";
      bool first = true;
      for (const auto& t : slots_) {
        if (!t) continue;
        if (!first) all += ',';
        first = false;
        all += *t;
      }
      all += '}';
      return Reply(0, all, counter_);
    }
    case UlvoQXC::State::kActGet:
      if (!has) return Reply(1, kNoValue, 0);
      return Reply(0, it->second.Val(), it->second.idx);
    case UlvoQXC::State::kActSet: {
      std::string val_text;
      AppendQuoted(&val_text, val_v.asString());
      Advance();
      auto [where, added] = store_.try_emplace(key);
      Entry& e = where->second;
      try {
        e.is_object = false;
        e.members.clear();
        e.idx = counter_;
        Keep(&e, Render(key, &e, val_text));
      } catch (...) {
        if (added) store_.erase(where);  // no entry without its text
        throw;
      }
      counter_in_data_ = true;
      return Reply(0, val_text, counter_);
    }
    case UlvoQXC::State::kActDelete:
      if (!has) return Reply(1, kNoValue, 0);
      Advance();
      Drop(&it->second);
      store_.erase(it);
      counter_in_data_ = false;
      return Reply(0, kNoValue, 0);
    case UlvoQXC::State::kActCompare: {
      const Json::Value& idx_v = req["idx"];
      if (!idx_v.isUInt64()) {
        SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
        return Reply(-1, kNoValue, 0);
      }
      if (!has) return Reply(1, kNoValue, 0);
      const uint64_t mine = it->second.idx;
      return Reply(idx_v.asUInt64() < mine ? 2 : 0, kNoValue, mine);
    }
    case UlvoQXC::State::kActSetSubKey: {
      const Json::Value& objkey_v = req["objkey"];
      if (!objkey_v.isString()) {
        SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
        return Reply(-1, kNoValue, 0);
      }
      if (has && !it->second.is_object) return Reply(3, kNoValue, 0);
      // A key without entry gets a new object value.
      Advance();
      auto [where, added] = store_.try_emplace(key);
      Entry& e = where->second;
      try {
        e.is_object = true;
        e.members[objkey_v.asString()] = val_v.asString();
        e.idx = counter_;
        Keep(&e, Render(key, &e));
      } catch (...) {
        if (added) store_.erase(where);  // no entry without its text
        throw;
      }
      counter_in_data_ = true;
      std::string val_text;
      AppendQuoted(&val_text, val_v.asString());
      return Reply(0, val_text, counter_);
    }
    default:
      SK_LOG(LOG_ERR, "Failed action: %d", act);
      return Reply(-1, kNoValue, 0);
  }
}

void Stated::Take(UlvoQXC::IPC::ReplySocket& sock) {
  const uint64_t before = counter_;
  std::string text;
  if (UlvoQXC::Utils::ReadOneMsg(sock, &text) == -1) {
    SK_LOG(LOG_ERR, "Failed to recv, %s", zmq_strerror(errno));
    return;
  }
  Json::Value req;
  if (!talvenor::JsonParse(text, &req)) {
    SK_LOG(LOG_ERR, "Failed to parse msg: %s", ShownText(text).c_str());
    return;
  }
  if (!req.isObject() || !req.isMember("act") || !req.isMember("key") || !req.isMember("val")) {
    SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
    return;
  }
  Held held;
  held.sock = sock.Defer();
  if (!held.sock) {
    SK_LOG(LOG_ERR, "Failed to send, %s", zmq_strerror(EPROTO));
    return;
  }
  held.reply = Run(req, text);
  held.changed = counter_ != before;
  if (held.changed) held.key = req["key"].asString();
  held.counter = counter_;
  open_bytes_ += held.reply.size();
  open_.push_back(std::move(held));
}

void Stated::HandleMsg(UlvoQXC::IPC::ReplySocket& sock) {
  try {
    Take(sock);
    if (open_.size() >= kMaxHeldRequests || open_bytes_ + retired_bytes_ >= kMaxHeldBytes) {
      // Enough held: no more is read before they are saved and answered.
      if (saver_->Busy()) FinishSave();
      Pump();
      if (saver_->Busy()) FinishSave();
    }
  } catch (const std::exception& e) {
    SK_LOG(LOG_ERR, "Failed to serve, %s", e.what());
  }
}

void Stated::HandleBurstEnd() {
  try {
    if (!saver_->Busy()) Pump();
  } catch (const std::exception& e) {
    SK_LOG(LOG_ERR, "Failed to serve, %s", e.what());
  }
}

void Stated::HandleFdReady() {
  try {
    if (saver_->Busy()) FinishSave();
    Pump();
  } catch (const std::exception& e) {
    SK_LOG(LOG_ERR, "Failed to serve, %s", e.what());
  }
}

void Stated::Pump() {
  if (open_.empty()) return;
  if (!dirty_) {
    Answer(&open_);
    open_bytes_ = 0;
    return;
  }
  SaveJob& job = saver_->Job();
  job.counter = counter_;
  job.flush_index = !counter_in_data_;
  job.entries.clear();
  job.entries.reserve(store_.size());
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i])
      job.entries.push_back(JobText{slots_[i].get(), slot_info_[i].size, slot_info_[i].id});
  dirty_ = false;
  saving_ = std::move(open_);
  open_.clear();
  open_bytes_ = 0;
  saver_->Start();
}

void Stated::FinishSave() {
  SaveResult r = saver_->Finish();
  retired_.clear();
  retired_bytes_ = 0;
  if (!r.index_ok) SK_LOG(LOG_DEBUG, "Failed to store stated record");
  if (!r.data_ok) SK_LOG(LOG_ERR, "Failed to save state");
  Answer(&saving_);
}

void Stated::Answer(std::vector<Held>* held) {
  for (Held& h : *held) {
    if (h.sock->Send(h.reply) != 0) {
      SK_LOG(LOG_ERR, "Failed to send, %s", zmq_strerror(errno));
      continue;
    }
    if (h.changed) Broadcast(h.key, h.counter);
  }
  held->clear();
}

void Stated::Broadcast(const std::string& key, uint64_t counter) {
  char num[32];
  int n = std::snprintf(num, sizeof(num), "%" PRIu64, counter);
  void* h = pub_->handle();
  if (zmq_send(h, key.data(), key.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    SK_LOG(LOG_ERR, "Failed to broadcast, %s", zmq_strerror(zmq_errno()));
    return;
  }
  if (zmq_send(h, num, static_cast<size_t>(n), ZMQ_DONTWAIT) < 0)
    SK_LOG(LOG_ERR, "Failed to broadcast, %s", zmq_strerror(zmq_errno()));
}

// Locks the process's pages in memory. Skipped in builds with address
// sanitizing, whose shadow mappings cannot be locked.
int LockMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 0;
#else
  return ::mlockall(MCL_CURRENT | MCL_FUTURE);
#endif
#else
  return ::mlockall(MCL_CURRENT | MCL_FUTURE);
#endif
}

// The program's start-up and serving loop; returns only on a start-up
// failure. The server object is destroyed on every return path.
int Run() {
  Stated server;
  if (::chdir("/") != 0) {
    SK_LOG(LOG_ERR, "Failed to chdir: %m");
    return -1;
  }
  if (LockMemory() != 0) {
    SK_LOG(LOG_ERR, "Failed to memory lock: %m");
    return -1;
  }
  if (::signal(SIGTERM, SIG_DFL) == SIG_ERR) {
    SK_LOG(LOG_ERR, "Failed to install signal handler");
    return -1;
  }
  server.Load();
  if (!server.Bind()) return -1;
  server.Serve();
  return -1;
}

}  // namespace

// A library exception that escapes start-up is a start-up failure, not an
// abort.
int main() {
  try {
    return Run() & 0xff;
  } catch (const std::exception& e) {
    SK_LOG(LOG_ERR, "Failed to start, %s", e.what());
    return 255;
  }
}
