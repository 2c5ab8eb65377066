/*
 * Checks logins against a JSON users file and keeps sessions in memory with one file each on disk.
 * A login passes the throttle, then the password and one-time code check, and ends in NewSession,
 * which returns a random id and files the session under that id's SHA-256 digest. Later requests
 * bring the id to CheckSession, which compares the session's account binding with the users file
 * as it is now. mu_ guards the session map and the cached users file, throttle_mu_ the login
 * counters. LoadSessions refills the map from disk.
 */
#include "auth.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace apihost {
namespace {

// Writes the high nibble first and always in lower case. Session keys made this way serve as map
// keys and file names, so the case has to stay the same for old files to be found.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

// Takes either letter case. An empty string succeeds with no bytes, so callers check the length
// themselves; on failure `out` may hold the bytes decoded so far.
bool Unhex(const std::string& s, std::vector<unsigned char>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(s[i]), b = v(s[i + 1]);
    if (a < 0 || b < 0) return false;
    // "a7" gives 10 * 16 + 7 = 167.
    out->push_back(static_cast<unsigned char>(a * 16 + b));
  }
  return true;
}

// The result is 64 characters long, and LoadSessions tells session files from other directory
// entries by that length.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  // Fetched once: an implicit fetch per digest looks the algorithm up in
  // the providers' shared table on every request's session check.
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(s.data(), s.size(), md, &n, fetched ? fetched : EVP_sha256(), nullptr);
  return Hex(md, 32);
}

// Ignores case, padding and spaces. Bits left over at the end that don't fill a byte are dropped:
// "MZXW6" carries 25 bits and gives the three bytes of "foo".
bool Base32Decode(const std::string& in, std::vector<unsigned char>* out) {
  out->clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else if (c == '=' || c == ' ')
      continue;
    else
      return false;
    // Only the low `bits` bits still matter, 12 at most here (7 left over plus 5 new). Older bits
    // may run off the top of the unsigned value without harm.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      out->push_back(static_cast<unsigned char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Input that yields no whole byte fails too, such as "A" with its five bits or padding alone.
  return !out->empty();
}

bool ValidUserName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

std::string UsersPath() { return talvenor::RootPath("/etc/talvenor/users.json"); }

// Creates each level in turn under the root: "/etc/talvenor" makes "/etc", then "/etc/talvenor",
// and only the last gets `last_mode`. The result of mkdir is ignored because the directory usually
// exists; a real failure shows when the caller writes its file.
void MakeDirs(const std::string& abs, mode_t last_mode) {
  std::string cur;
  size_t i = 1;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    cur = talvenor::RootPath(abs.substr(0, j));
    ::mkdir(cur.c_str(), j == abs.size() ? last_mode : 0755);
    i = j + 1;
  }
}

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// The tag of a session that serves one client address only.
constexpr char kBoundTag[] = "remote_ip:";

// An address as 16 bytes: IPv6, or IPv4 mapped into IPv6, so that a peer
// seen as "::ffff:10.0.0.1" matches "10.0.0.1". False when `text` is no
// numeric address.
bool AddressBytes(const std::string& text, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Whether `peer` is the address `bound` names (an unreadable one matches
// nothing).
bool SameAddress(const std::string& bound, const std::string& peer) {
  unsigned char a[16], b[16];
  return AddressBytes(bound, a) && AddressBytes(peer, b) && memcmp(a, b, sizeof(a)) == 0;
}

// The account a session belongs to, beyond its name: a digest of the name
// and the account's stored password hash. The hash carries a salt drawn
// when the password is set, so an account removed and made again under the
// same name, and an account whose password was set anew, no longer match
// the sessions made before. "" for a record without a hash.
std::string AccountBinding(const std::string& name, const Json::Value& user) {
  // `user` is const, so looking up a missing "hash" gives null and adds no member to the cached
  // users file.
  if (!user.isObject() || !user["hash"].isString() || user["hash"].asString().empty()) return "";
  return Sha256Hex(std::string("talvenor-session-account\n") + name + "\n" +
                   user["hash"].asString());
}

bool SameBinding(const std::string& a, const std::string& b) {
  // Two records without a hash both have the binding "", and these must not count as equal. The
  // sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The lifetime applies to sessions made by Login, where zero or less means no expiry (see
// NewSession). The iteration count applies to new hashes only, as each stored hash names its own.
Auth::Auth(long long session_ttl_seconds, int pbkdf2_iterations)
    : ttl_(session_ttl_seconds), iterations_(pbkdf2_iterations) {}

// The iteration count and salt are stored with the digest, so the configured count can change
// without making old hashes useless. VerifyPassword accepts counts from 1000 to 100000000 only, so
// `iterations` has to lie in that range. Returns "" when random bytes or the derivation fail.
std::string Auth::HashPassword(const std::string& password, int iterations) {
  unsigned char salt[kSaltBytes];
  unsigned char out[kHashBytes];
  if (RAND_bytes(salt, sizeof(salt)) != 1) return "";
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof(salt),
                        iterations, EVP_sha256(), sizeof(out), out) != 1)
    return "";
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + Hex(salt, sizeof(salt)) + "$" +
         Hex(out, sizeof(out));
}

// Derives the digest again with the salt and iteration count found in `stored`, and compares it
// with the stored digest. A malformed record gives false, just as a wrong password does.
bool Auth::VerifyPassword(const std::string& password, const std::string& stored) {
  // pbkdf2-sha256$iter$salt$hash
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty pieces are kept, so a doubled or trailing '$' changes the number of parts and the record
  // is refused.
  while (true) {
    size_t j = stored.find('$', i);
    parts.push_back(stored.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  char* end = nullptr;
  long iter = std::strtol(parts[1].c_str(), &end, 10);
  // Text after the number leaves *end non-zero, and an empty field parses as 0, below the lower
  // limit. The upper limit keeps the value within int for the cast below and bounds the work of
  // one check.
  if (!end || *end || iter < 1000 || iter > 100000000) return false;
  std::vector<unsigned char> salt, want;
  // The digest length is fixed: a shortened digest would still match its prefix.
  if (!Unhex(parts[2], &salt) || salt.size() < 8 || !Unhex(parts[3], &want) ||
      want.size() != kHashBytes)
    return false;
  std::vector<unsigned char> got(want.size());
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iter), EVP_sha256(),
                        static_cast<int>(got.size()), got.data()) != 1)
    return false;
  // Takes the same time wherever the digests differ.
  return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

// The time-based one-time code with HMAC-SHA1, 30 second steps and six digits. Returns "" for a
// secret that doesn't decode, which TotpCheck treats as no match.
std::string Auth::TotpCode(const std::string& base32_secret, time_t now) {
  std::vector<unsigned char> key;
  if (!Base32Decode(base32_secret, &key)) return "";
  unsigned long long counter = static_cast<unsigned long long>(now) / 30;
  unsigned char msg[8];
  // The counter goes in as eight bytes, most significant first. At now = 59 it is 1, so seven zero
  // bytes are followed by a 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof(msg), md, &len) ||
      len < 20)
    return "";
  // The last nibble of the digest picks an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, within the 20 required above. The top bit is masked off to leave a 31-bit
  // number.
  int off = md[len - 1] & 0x0f;
  unsigned bin = ((md[off] & 0x7fu) << 24) | (md[off + 1] << 16) | (md[off + 2] << 8) | md[off + 3];
  char buf[8];
  // Zeros on the left are part of the code: 1234000042 leaves 42 and is written "000042".
  snprintf(buf, sizeof(buf), "%06u", bin % 1000000u);
  return buf;
}

// Accepts the code of the step before, the current one and the one after, to allow for clock drift
// and typing time. At now = 100 the counters tried are 2, 3 and 4.
bool Auth::TotpCheck(const std::string& base32_secret, const std::string& code, time_t now) {
  if (code.size() != 6) return false;
  bool ok = false;
  for (int d = -1; d <= 1; ++d) {
    std::string want = TotpCode(base32_secret, now + d * 30);
    // The loop runs on after a match, so its length doesn't tell which step matched. The size test
    // skips the "" of a failed TotpCode.
    if (want.size() == 6 && CRYPTO_memcmp(want.data(), code.data(), 6) == 0) ok = true;
  }
  return ok;
}

// Draws 20 characters from an alphabet without the easily confused I, O, l, 0 and 1. Returns ""
// when no random bytes are to be had.
std::string Auth::RandomPassword() {
  static const char* a = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  size_t n = strlen(a);
  char out[20];
  size_t len = 0;
  while (len < sizeof(out)) {
    // The alphabet has 57 characters, and 256 - 256 % 57 = 228 is the largest multiple that fits a
    // byte. Bytes from 228 up are thrown away, since taking them modulo 57 would favour the first
    // 28 characters; the outer loop draws more if too few remain.
    unsigned char b[32];
    if (RAND_bytes(b, sizeof(b)) != 1) return "";
    for (unsigned char c : b)
      if (len < sizeof(out) && c < 256 - 256 % n) out[len++] = a[c % n];
  }
  return std::string(out, len);
}

// Needs no lock. With a published descriptor it asks about the open file, otherwise about the
// path. The descriptor number stays valid meanwhile because ReloadUsers replaces the file behind
// it and doesn't close it.
Auth::UsersLook Auth::LookAtUsers() const {
  UsersLook l;
  int fd = users_fd_.load(std::memory_order_acquire);
  if (fd >= 0) {
    l.by_fd = true;
    l.rc = ::fstat(fd, &l.st);
  } else {
    l.rc = ::stat(UsersPath().c_str(), &l.st);
  }
  // Saved at once, as any later library call may overwrite errno before FreshUsers reads it.
  l.look_errno = l.rc == 0 ? 0 : errno;
  return l;
}

namespace {

// Every field a change of the file moves: a write (size, mtime, ctime),
// a rename or a link count change (ctime), a removal (st_nlink 0).
bool SameUsersFile(const struct stat& a, const struct stat& b) {
  // When another file is renamed over the path, the held descriptor still refers to the old inode.
  // Its link count or ctime then gives the change away.
  return a.st_nlink > 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A change after a read that began at `began` gets a ctime of at least
// `began` truncated to the file system's timestamp granularity (the kernel
// stamps inodes from the coarse real-time clock). Once the file's ctime lies
// kUsersSettleNs or more before `began`, any later change stamps a different
// ctime, whatever the granularity up to one second; before that, two changes
// within one tick could carry the same ctime, and the file must be read again.
constexpr long long kUsersSettleNs = 1000000000LL;

bool SettledBefore(const struct stat& st, const timespec& began) {
  auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  // With a ctime of 100.0 s, a read begun at 100.4 s is not settled and one begun at 101.2 s is. A
  // ctime in the future gives a negative difference and counts as not settled.
  return ns(began) - ns(st.st_ctim) >= kUsersSettleNs;
}

// Reads to the end of the file and retries when a signal interrupts. After a failure `out` may
// hold a part of the content.
bool ReadFd(int fd, std::string* out) {
  out->clear();
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Auth::~Auth() {
  if (held_fd_ >= 0) ::close(held_fd_);
}

// Turns off both shortcuts in FreshUsers, so the next call reads the file. held_fd_ stays open
// because a thread in LookAtUsers may be using its number without the lock. The parsed value and
// its text stay as well, to spare a parse if the bytes prove unchanged. The caller holds mu_.
void Auth::DistrustUsers() {
  users_fd_.store(-1, std::memory_order_release);
  users_loaded_ = false;
  users_absent_ = false;
}

// Returns the cached users, reading the file again when `looked` doesn't prove them current. The
// caller holds mu_ and may use the pointer only while it does, since a reload replaces the value.
// Null means unreadable or malformed; a missing file gives an empty object. A look taken before
// the lock may be out of date: users_fd_ is tested again for a write since then, and a reload
// since then makes the stamps differ, which costs one more read.
const Json::Value* Auth::FreshUsers(const UsersLook* looked) {
  UsersLook now;
  if (!looked) {
    now = LookAtUsers();
    looked = &now;
  }
  // Unchanged since it was read: one fstat said so.
  if (looked->by_fd && looked->rc == 0 && users_loaded_ &&
      users_fd_.load(std::memory_order_relaxed) >= 0 && SameUsersFile(looked->st, users_st_))
    return &users_cache_;
  // Still no file.
  if (!looked->by_fd && looked->rc != 0 && looked->look_errno == ENOENT && users_absent_)
    return &users_cache_;
  return ReloadUsers();
}

// Opens, reads and, if the bytes changed, parses the file, then decides whether later checks may
// rely on fstat alone. The flags are cleared first, so each early return leaves the cache
// untrusted and the next call tries again.
const Json::Value* Auth::ReloadUsers() {
  DistrustUsers();
  timespec began;
  // Taken before the file is opened, so that a change during the read can't count as older than
  // the read.
  clock_gettime(CLOCK_REALTIME_COARSE, &began);
  const std::string path = UsersPath();
  // A symbolic link can be pointed elsewhere without touching the file it
  // led to: it is read, but not held.
  bool link = false;
  // O_NOFOLLOW makes open fail with ELOOP when the path itself is a symbolic link, which is how
  // links are recognised.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    link = true;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    // Only a file that doesn't exist counts as having no accounts. If other errors did too,
    // EnsureAdmin would take an unreadable file for an empty one and write a new one over it.
    if (errno != ENOENT) return nullptr;
    users_cache_ = Json::Value(Json::objectValue);
    users_parsed_ = false;
    users_absent_ = true;
    return &users_cache_;
  }
  struct stat st;
  std::string text;
  // The stamps are taken before the bytes. A write during the read then leaves the file with
  // stamps other than `st`, and the next look notices.
  if (::fstat(fd, &st) != 0 || !ReadFd(fd, &text)) {
    ::close(fd);
    return nullptr;
  }
  // Read again while the file settles: parsed only when the bytes moved.
  if (!users_parsed_ || text != users_text_) {
    Json::Value v;
    if (!talvenor::JsonParse(text, &v) || !v.isObject()) {
      ::close(fd);
      users_parsed_ = false;
      return nullptr;
    }
    users_cache_ = std::move(v);
    users_text_ = std::move(text);
    users_parsed_ = true;
  }
  users_st_ = st;
  users_loaded_ = true;
  bool held = false;
  if (link) {
    ::close(fd);
  } else if (held_fd_ < 0) {
    // The first descriptor is kept for the life of the object; later files are put behind the same
    // number.
    held_fd_ = fd;
    held = true;
  } else {
    // dup3 swaps the open file in one step, so a thread that loaded this number earlier never
    // meets a closed or reused descriptor. If it fails, nothing is published and later calls read
    // the path again.
    held = ::dup3(fd, held_fd_, O_CLOEXEC) == held_fd_;
    ::close(fd);
  }
  // Without this step users_fd_ stays -1 and each FreshUsers call reads the file again, though it
  // parses only changed bytes. The release store pairs with the acquire load in LookAtUsers.
  if (held && SettledBefore(st, began)) users_fd_.store(held_fd_, std::memory_order_release);
  return &users_cache_;
}

// Hands out a copy for callers that edit it. Indexing a non-const Json::Value with an unknown name
// also adds a null member, which must not happen to the cache.
bool Auth::ReadUsers(Json::Value* users) {
  const Json::Value* fresh = FreshUsers();
  if (!fresh) return false;
  *users = *fresh;
  return true;
}

// The caller holds mu_ from its ReadUsers to the end of this call; otherwise two changes at once
// could each start from the same content and one would be lost. The file holds hashes and one-time
// code secrets, hence mode 0600.
bool Auth::WriteUsers(const Json::Value& users, std::string* error) {
  MakeDirs("/etc/talvenor", 0755);
  if (!talvenor::JsonToFile(users, UsersPath(), 0600)) {
    if (error) *error = "cannot write " + UsersPath();
    return false;
  }
  // The next check reads the new file without relying on its stamps to differ.
  DistrustUsers();
  return true;
}

bool Auth::EnsureAdmin(const std::string& admin_password, std::string* generated,
                       std::string* error) {
  std::lock_guard<std::mutex> lk(mu_);
  Json::Value users;
  if (!ReadUsers(&users)) {
    if (error) *error = "users file unreadable: " + UsersPath();
    return false;
  }
  // With any account present nothing is written, and `admin_password` has no effect.
  if (!users.empty()) return true;
  std::string pw = admin_password;
  if (pw.empty()) {
    pw = RandomPassword();
    // Filled in before the hash and the write, so the value is of use only when the call returns
    // true.
    if (generated) *generated = pw;
  }
  Json::Value u(Json::objectValue);
  u["hash"] = HashPassword(pw, iterations_);
  u["admin"] = true;
  u["otp_secret"] = "";
  if (u["hash"].asString().empty()) {
    if (error) *error = "cannot hash password";
    return false;
  }
  users["admin"] = u;
  return WriteUsers(users, error);
}

// Creates the account or replaces its whole record, so the admin flag and the one-time code secret
// are overwritten too. The new hash has a new salt, which ends the account's earlier sessions at
// their next check even if the password is the same.
bool Auth::SetUser(const std::string& name, const std::string& password, bool admin,
                   const std::string& otp_secret, std::string* error) {
  if (!ValidUserName(name)) {
    if (error) *error = "bad user name";
    return false;
  }
  if (password.empty()) {
    if (error) *error = "empty password";
    return false;
  }
  std::vector<unsigned char> tmp;
  // A secret that doesn't decode would make TotpCheck refuse every code, locking the account out.
  if (!otp_secret.empty() && !Base32Decode(otp_secret, &tmp)) {
    if (error) *error = "one-time code secret is not base32";
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  Json::Value users;
  if (!ReadUsers(&users)) {
    if (error) *error = "users file unreadable";
    return false;
  }
  Json::Value u(Json::objectValue);
  u["hash"] = HashPassword(password, iterations_);
  u["admin"] = admin;
  u["otp_secret"] = otp_secret;
  users[name] = u;
  return WriteUsers(users, error);
}

// The first kFree - 1 failures cost nothing. Failure number kFree costs 1 second, the next 2, then
// 4, up to kMaxDelay. Limiting the doublings to 16 keeps the shift in range for any count.
LoginThrottle::Clock::duration LoginThrottle::Delay(int failures) {
  if (failures < kFree) return Clock::duration::zero();
  int doublings = std::min(failures - kFree, 16);
  return std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kMaxDelay);
}

// A burst quiet for kForget counts as zero here, while the entry itself stays until Slot, Fail or
// Succeed changes it.
int LoginThrottle::Counted(const Entry& e, Clock::time_point now) {
  return e.failures > 0 && now - e.last < kForget ? e.failures : 0;
}

long long LoginThrottle::Wait(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  int failures = Counted(it->second, now);
  if (failures == 0) return 0;
  Clock::time_point until = it->second.last + Delay(failures);
  if (until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  // Rounds up to whole seconds, so that a client waiting this long doesn't come back early: 1200
  // ms gives 2.
  return (ms + 999) / 1000;
}

bool LoginThrottle::Busy(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.in_progress == 0) return false;
  // Treats each attempt in progress as if it will fail. Were kFree 3, one failure and two running
  // attempts would make the key busy. With none running the key is never busy, so one attempt at a
  // time still gets through after many failures.
  return Counted(it->second, now) + it->second.in_progress >= kFree;
}

// Finds or creates the entry for `key`. The map can grow past kMaxKeys only while every entry has
// an attempt in progress, because dropping one of those would lose its count. The reference holds
// until that entry is erased.
LoginThrottle::Entry& LoginThrottle::Slot(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxKeys) {
    // Full: drop the ended bursts, else the burst quiet for longest. Keys
    // with attempts in progress stay.
    for (auto e = entries_.begin(); e != entries_.end();)
      e = e->second.in_progress == 0 && Counted(e->second, now) == 0 ? entries_.erase(e)
                                                                     : std::next(e);
    if (entries_.size() >= kMaxKeys) {
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.in_progress == 0 &&
            (oldest == entries_.end() || e->second.last < oldest->second.last))
          oldest = e;
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
  }
  return entries_[key];
}

void LoginThrottle::Begin(const std::string& key, Clock::time_point now) {
  ++Slot(key, now).in_progress;
}

// Takes back one Begin and leaves the failures alone. An entry with neither failures nor running
// attempts says nothing and is dropped.
void LoginThrottle::End(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.in_progress == 0) return;
  if (--it->second.in_progress == 0 && it->second.failures == 0) entries_.erase(it);
}

bool LoginThrottle::Fail(const std::string& key, Clock::time_point now) {
  Entry& e = Slot(key, now);
  // Worked out before the counters change. A forgotten burst starts again from zero, and the
  // result lets Login log only the start of a burst.
  bool begins = Counted(e, now) == 0;
  if (begins) e.failures = 0;
  ++e.failures;
  e.last = now;
  return begins;
}

int LoginThrottle::Succeed(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  int n = it->second.failures;
  it->second.failures = 0;
  // With other attempts still running the entry stays, so that their End finds its count.
  if (it->second.in_progress == 0) entries_.erase(it);
  return n;
}

// Admits the attempt, checks it without holding throttle_mu_, then records the outcome. Every path
// from Begin has to reach End, or the keys would stay in progress for good. `retry_after` is set
// only with kErrLoginThrottled.
int Auth::Login(const std::string& account, const std::string& password, const std::string& otp,
                const std::string& remote, std::string* sid, long long* retry_after) {
  const std::string account_key = "account:" + account.substr(0, 256);
  const std::string address_key = "address:" + remote;
  {
    // Only recorded failures refuse an attempt. Attempts in progress count
    // towards the free ones: past them a new attempt waits until one in
    // progress is decided, so parallel guesses get no more checks than
    // sequential ones and a burst's attempts go one at a time.
    std::unique_lock<std::mutex> lk(throttle_mu_);
    const auto give_up = LoginThrottle::Clock::now() + LoginThrottle::kMaxDelay;
    while (true) {
      auto now = LoginThrottle::Clock::now();
      long long wait =
          std::max(throttle_.Wait(account_key, now), throttle_.Wait(address_key, now));
      if (wait > 0) {
        if (retry_after) *retry_after = wait;
        return kErrLoginThrottled;
      }
      if (!throttle_.Busy(account_key, now) && !throttle_.Busy(address_key, now)) {
        // Marked under the same lock as the checks above, so two threads can't both take the last
        // free attempt.
        throttle_.Begin(account_key, now);
        throttle_.Begin(address_key, now);
        break;
      }
      if (now >= give_up) {
        if (retry_after) *retry_after = 1;
        return kErrLoginThrottled;
      }
      // Lets go of the lock while waiting. After waking everything is checked again, since the
      // attempt that finished may have failed and brought a delay with it.
      throttle_cv_.wait_until(lk, give_up);
    }
  }
  std::string binding;
  int rc = CheckLogin(account, password, otp, &binding);
  bool refused = rc == kErrBadAccount || rc == kErrOtp;
  bool burst_begins = false;
  int failed = 0;
  {
    std::lock_guard<std::mutex> lk(throttle_mu_);
    auto now = LoginThrottle::Clock::now();
    // End comes before Succeed, which erases an entry only when nothing is in progress on it.
    throttle_.End(account_key);
    throttle_.End(address_key);
    if (refused) {
      bool a = throttle_.Fail(account_key, now);
      bool r = throttle_.Fail(address_key, now);
      // Both bursts must be new for a log line. One address trying many account names is logged
      // for the first name only, because its own burst is already running for the rest.
      burst_begins = a && r;
    } else {
      failed = std::max(throttle_.Succeed(account_key), throttle_.Succeed(address_key));
    }
    // Waiters may be waiting for different keys, so waking just one could wake the wrong one.
    throttle_cv_.notify_all();
  }
  if (refused) {
    if (burst_begins)
      talvenor::Log(LOG_WARNING,
                    "%s:%d login of %s from %s refused: %s; later failures of this account or "
                    "address are counted, not logged, until a login succeeds",
                    "auth.cc", __LINE__, talvenor::LogText(account).c_str(),
                    talvenor::LogText(remote).c_str(),
                    rc == kErrOtp ? "one-time code needed or wrong" : "wrong account or password");
    return rc;
  }
  if (failed > 0)
    talvenor::Log(LOG_INFO, "%s:%d login of %s from %s accepted after %d failed attempts",
                  "auth.cc", __LINE__, talvenor::LogText(account).c_str(),
                  talvenor::LogText(remote).c_str(), failed);
  else
    talvenor::Log(LOG_INFO, "%s:%d login of %s from %s accepted", "auth.cc", __LINE__,
                  talvenor::LogText(account).c_str(), talvenor::LogText(remote).c_str());
  return NewSession(account, binding, "", ttl_, sid);
}

// Copies the user record under mu_ and does the slow hashing without it, so session checks go on
// meanwhile. The binding comes from that same copy: if the password is changed during the login,
// the new session no longer matches and CheckSession ends it.
int Auth::CheckLogin(const std::string& account, const std::string& password,
                     const std::string& otp, std::string* binding) {
  Json::Value user;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Json::Value users;
    if (ReadUsers(&users) && ValidUserName(account) && users[account].isObject())
      user = users[account];
  }
  // An unknown account costs the same as a wrong password.
  static const std::string dummy = HashPassword("dummy password", iterations_);
  const Json::Value& hash = user.isObject() ? user["hash"] : Json::Value::nullSingleton();
  std::string stored = hash.isString() ? hash.asString() : dummy;
  // VerifyPassword has to stand first. Testing user.isObject() before it would skip the hashing
  // for unknown names and make them answer faster.
  bool ok = VerifyPassword(password, stored) && user.isObject();
  if (!ok) return kErrBadAccount;
  const Json::Value& secret = user["otp_secret"];
  // An empty secret means the account uses no one-time code. The code is looked at only once the
  // password has matched.
  if (secret.isString() && !secret.asString().empty() &&
      !TotpCheck(secret.asString(), otp, time(nullptr)))
    return kErrOtp;
  *binding = AccountBinding(account, user);
  return kAuthOk;
}

// Makes a session without a password, so the caller has to have settled that the user may have
// one. A tag of "remote_ip:" followed by an address ties the session to that address in
// CheckSession.
int Auth::Grant(const std::string& user, const std::string& tag, long long ttl_seconds,
                std::string* sid) {
  std::string binding;
  if (!Binding(user, &binding)) return kErrBadAccount;
  return NewSession(user, binding, tag, ttl_seconds, sid);
}

bool Auth::Binding(const std::string& user, std::string* binding) {
  std::lock_guard<std::mutex> lk(mu_);
  Json::Value users;
  if (!ReadUsers(&users) || !ValidUserName(user) || !users[user].isObject()) return false;
  *binding = AccountBinding(user, users[user]);
  // An account without a password hash has no binding and can't get a session.
  return !binding->empty();
}

// The caller holds mu_. On kEnded the session's file is already gone and the caller must erase the
// map entry, which is left to it because callers are holding an iterator. On kNo the session
// stays.
Auth::Bound Auth::StillBound(const std::string& key, const Session& s, const Json::Value* users) {
  const Json::Value* user =
      users && users->isObject() ? users->find(s.user.data(), s.user.data() + s.user.size())
                                 : nullptr;
  // No such account now (or an unreadable file): refused, not ended, so
  // that a file moved away for a moment costs nobody a session. An account
  // made again under the name has a new password hash and ends it below.
  if (!user || !user->isObject()) return Bound::kNo;
  if (SameBinding(AccountBinding(s.user, *user), s.account)) return Bound::kYes;
  talvenor::Log(LOG_NOTICE, "%s:%d session of %s ended: %s", "auth.cc", __LINE__,
                talvenor::LogText(s.user).c_str(),
                "the account was made again or its password set since");
  ::unlink((SessionDir() + "/" + key).c_str());
  return Bound::kEnded;
}

// `binding` comes from AccountBinding, and an empty one is refused because SameBinding would never
// match it. The record is stored under the id's digest, so the file name doesn't reveal the id.
int Auth::NewSession(const std::string& user, const std::string& binding, const std::string& tag,
                     long long ttl_seconds, std::string* sid, const Json::Value& meta) {
  if (binding.empty()) return kErrInternal;
  // 16 bytes make an id of 32 characters, the length CheckSession, Revoke and FindSession insist
  // on.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return kErrInternal;
  std::string id = Hex(raw, sizeof(raw));
  std::string key = Sha256Hex(id);
  time_t now = time(nullptr);
  constexpr time_t kNever = std::numeric_limits<time_t>::max();
  // Comparing with kNever - now avoids an overflow in the addition. At now = 1000 a lifetime of 60
  // gives 1060, while zero, a negative or a huge one gives kNever.
  time_t expires = ttl_seconds <= 0 || ttl_seconds >= kNever - now
                       ? kNever
                       : now + static_cast<time_t>(ttl_seconds);
  Session s{user, binding, expires, tag, meta};
  // Without "keep_id" the id itself is stored nowhere. With it, the id goes into the metadata, in
  // memory and in the file, and SessionRecord can report it.
  if (meta.isObject() && meta.get("keep_id", false).asBool()) s.meta["sid"] = id;
  Json::Value rec(Json::objectValue);
  rec["user"] = user;
  rec["account"] = binding;
  rec["expires"] = static_cast<Json::Int64>(s.expires);
  if (!tag.empty()) rec["tag"] = tag;
  if (!s.meta.isNull()) rec["meta"] = s.meta;
  // The file is written outside the lock: other requests keep being checked.
  MakeDirs("/var/lib/talvenor/sessions", 0700);
  // Written before the session enters the map, so a failure here leaves no session that would
  // vanish at the next start.
  if (!talvenor::JsonToFile(rec, SessionDir() + "/" + key, 0600)) return kErrInternal;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Forget sessions that ran out without being used again.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.expires <= now) {
        ::unlink((SessionDir() + "/" + it->first).c_str());
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    sessions_[key] = s;
  }
  *sid = id;
  return kAuthOk;
}

// Cheap tests come first, then expiry, the account binding and the address. `who` is filled in
// only on success.
int Auth::CheckSession(const std::string& sid, Identity* who, const std::string& peer) {
  if (sid.size() != 32) return kErrSessionInvalid;
  std::string key = Sha256Hex(sid);
  // The users file is looked at before the lock: every request checks its
  // session, and a system call under the lock makes the others queue.
  UsersLook looked = LookAtUsers();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return kErrSessionInvalid;
  if (it->second.expires <= time(nullptr)) {
    ::unlink((SessionDir() + "/" + key).c_str());
    sessions_.erase(it);
    return kErrSessionInvalid;
  }
  // The cached users file is read in place (no copy per request).
  const Json::Value* users = FreshUsers(&looked);
  // An unreadable users file refuses the request but ends no session, so the same id works again
  // once the file can be read.
  if (!users || !users->isObject()) return kErrSessionInvalid;
  if (Bound b = StillBound(key, it->second, users); b != Bound::kYes) {
    if (b == Bound::kEnded) sessions_.erase(it);
    return kErrSessionInvalid;
  }
  // Not null at this point: kYes means StillBound found the account in this same object, and mu_
  // is still held.
  const Json::Value* user = users->find(it->second.user.data(),
                                        it->second.user.data() + it->second.user.size());
  const std::string& tag = it->second.tag;
  if (tag.compare(0, sizeof(kBoundTag) - 1, kBoundTag) == 0 &&
      !SameAddress(tag.substr(sizeof(kBoundTag) - 1), peer)) {
    talvenor::Log(LOG_WARNING, "%s:%d session of %s bound to %s refused from %s", "auth.cc",
                  __LINE__, it->second.user.c_str(),
                  talvenor::LogText(tag.substr(sizeof(kBoundTag) - 1)).c_str(),
                  peer.empty() ? "no address" : talvenor::LogText(peer).c_str());
    return kErrSessionInvalid;
  }
  who->user = it->second.user;
  const Json::Value& admin = (*user)["admin"];
  // Read from the users file and not from the session, so a change of the flag takes effect at the
  // next request. A value that isn't a boolean counts as no admin.
  who->admin = admin.isBool() && admin.asBool();
  who->cluster = false;
  return kAuthOk;
}

void Auth::Logout(const std::string& sid) { Revoke(sid, ""); }

// An empty `only_user` matches any owner; with a name, someone else's session is left alone and
// the result is false. An expired session is removed too, but also returns false because nothing
// live was ended.
bool Auth::Revoke(const std::string& sid, const std::string& only_user) {
  if (sid.size() != 32) return false;
  std::string key = Sha256Hex(sid);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  if (!only_user.empty() && it->second.user != only_user) return false;
  bool live = it->second.expires > time(nullptr);
  sessions_.erase(it);
  ::unlink((SessionDir() + "/" + key).c_str());
  return live;
}

// Reads the key file on every call, so a new key works without a restart. Line ends and spaces are
// trimmed from the file's end only, not from the presented text. A missing or empty file refuses
// everyone.
bool Auth::CheckClusterKey(const std::string& presented) {
  std::ifstream in(talvenor::RootPath("/etc/talvenor/cluster.key"));
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
    key.pop_back();
  if (key.empty() || presented.empty()) return false;
  // Digests have a fixed length, so the comparison takes the same time
  // whatever the presented text.
  std::string a = Sha256Hex(key), b = Sha256Hex(presented);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Auth::SessionDir() const { return talvenor::RootPath("/var/lib/talvenor/sessions"); }

// Brings back the sessions that outlived the last run, keyed by file name. Nothing is found before
// this has run, since CheckSession looks in the map only.
void Auth::LoadSessions() {
  std::lock_guard<std::mutex> lk(mu_);
  DIR* d = opendir(SessionDir().c_str());
  if (!d) return;
  time_t now = time(nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Passes over "." and ".." and anything else that can't be a digest, leaving those files
    // alone.
    if (n.size() != 64) continue;
    Json::Value rec;
    std::string path = SessionDir() + "/" + n;
    // Records that can't be parsed are deleted along with expired ones, and a missing "expires"
    // reads as 0, which is expired.
    if (!talvenor::JsonFromFile(path, &rec) || !rec.isObject() ||
        rec.get("expires", 0).asInt64() <= now) {
      ::unlink(path.c_str());
      continue;
    }
    // A session stored before sessions were bound to their account's
    // identity is not valid any more.
    if (!rec["account"].isString() || rec["account"].asString().empty()) {
      ::unlink(path.c_str());
      continue;
    }
    sessions_[n] = Session{rec.get("user", "").asString(), rec["account"].asString(),
                           static_cast<time_t>(rec.get("expires", 0).asInt64()),
                           rec.get("tag", "").asString(), rec.get("meta", Json::Value())};
  }
  closedir(d);
}

// Copies four known fields with fixed types and drops the rest of `meta`. "app" also becomes the
// session's tag, so the "remote_ip:" rule in CheckSession applies to it as well.
int Auth::GrantMeta(const std::string& user, const Json::Value& meta, long long ttl_seconds,
                    std::string* sid) {
  std::string binding;
  if (!Binding(user, &binding)) return kErrBadAccount;
  Json::Value m(Json::objectValue);
  m["app"] = meta.get("app", "").asString();
  m["extra"] = meta.get("extra", "").asString();
  m["hidden"] = meta.get("hidden", false).asBool();
  m["keep_id"] = meta.get("keep_id", false).asBool();
  return NewSession(user, binding, m["app"].asString(), ttl_seconds, sid, m);
}

// Sessions made without metadata report their tag as "app". "sid" appears only when the id was
// kept.
Json::Value Auth::SessionRecord(const std::string& key, const Session& s) {
  Json::Value r(Json::objectValue);
  r["key"] = key;
  r["user"] = s.user;
  r["app"] = s.meta.isObject() ? s.meta.get("app", "").asString() : s.tag;
  r["extra"] = s.meta.isObject() ? s.meta.get("extra", "").asString() : "";
  r["hidden"] = s.meta.isObject() && s.meta.get("hidden", false).asBool();
  if (s.meta.isObject() && s.meta["sid"].isString()) r["sid"] = s.meta["sid"];
  return r;
}

// Leaves out expired sessions but doesn't remove them; NewSession sweeps those. With an unreadable
// users file the list is empty and nothing is ended.
Json::Value Auth::ListSessions() {
  Json::Value out(Json::arrayValue);
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> lk(mu_);
  const Json::Value* users = FreshUsers();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Bound b = it->second.expires > now ? StillBound(it->first, it->second, users) : Bound::kNo;
    if (b == Bound::kEnded) {
      it = sessions_.erase(it);
      continue;
    }
    if (b == Bound::kYes) out.append(SessionRecord(it->first, it->second));
    ++it;
  }
  return out;
}

// Takes the digest, not the id. The file is unlinked only for a key found in the map, so no other
// text from a caller can become part of a path.
bool Auth::RemoveKey(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  ::unlink((SessionDir() + "/" + key).c_str());
  return true;
}

// Fills `record` only when it returns true. An expired session is reported as not found and stays
// for a later sweep.
bool Auth::FindSession(const std::string& sid, Json::Value* record) {
  if (sid.size() != 32) return false;
  std::string key = Sha256Hex(sid);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.expires <= time(nullptr)) return false;
  if (Bound b = StillBound(key, it->second, FreshUsers()); b != Bound::kYes) {
    if (b == Bound::kEnded) sessions_.erase(it);
    return false;
  }
  *record = SessionRecord(key, it->second);
  return true;
}

// Answers one session store request for a caller whose identity is already established. Users who
// aren't admins may only have sessions granted to themselves.
Json::Value SessionStoreSide(Auth& auth, const Json::Value& ask, const Identity& who) {
  Json::Value answer(Json::objectValue);
  // Set first, so that the early returns below refuse.
  answer["code"] = kErrPermission;
  std::string op = ask.get("op", "").asString();
  if (op == "store_grant") {
    std::string user = ask.get("user", "").asString();
    if (!who.admin && user != who.user) return answer;
    std::string sid;
    // A missing "ttl" reads as 0, which NewSession takes as no expiry.
    int rc = auth.GrantMeta(user, ask["meta"], ask.get("ttl", 0).asInt64(), &sid);
    talvenor::Log(rc == kAuthOk ? LOG_INFO : LOG_WARNING, "%s:%d session of %s [%s] granted: %s",
                  "auth.cc", __LINE__, user.c_str(), ask["meta"].get("app", "").asString().c_str(),
                  rc == kAuthOk ? "yes" : "no");
    answer["code"] = rc;
    if (rc == kAuthOk) answer["sid"] = sid;
    return answer;
  }
  if (!who.admin) return answer;
  if (op == "store_list") {
    answer["code"] = kAuthOk;
    answer["records"] = auth.ListSessions();
  } else if (op == "store_remove") {
    int removed = 0;
    // Keys that aren't strings or aren't known are skipped, so "removed" may be smaller than the
    // number asked for while the code is still kAuthOk.
    for (const Json::Value& k : ask["keys"])
      if (k.isString() && auth.RemoveKey(k.asString())) ++removed;
    answer["code"] = kAuthOk;
    answer["removed"] = removed;
  } else if (op == "store_get") {
    Json::Value rec;
    if (auth.FindSession(ask.get("sid", "").asString(), &rec)) {
      answer["code"] = kAuthOk;
      answer["record"] = rec;
    } else {
      answer["code"] = kErrSessionInvalid;
    }
  } else {
    answer["code"] = kErrInternal;
  }
  return answer;
}

}  // namespace apihost
