// "ULVO.QXC.Utils" uploads with a progress file, their clean-up and the task
// queue.
//
// A progress file lives only in the host's progress folder
// (<root>/tmp/qxc/progress/, root's own, no links on the way); a caller names
// it by its bare name or as "/tmp/qxc/progress/<name>". Every operation on it
// goes through the folder's descriptor without following links.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Utils/utils.h"
#include "guestlib/records/guest.h"
#include "qxc/store/validators.h"
#include "qxc/web/upload.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "upload.cc";
constexpr const char* kProgressFolder = "/tmp/qxc/progress/";
// Added to the request's length when Upload asks for a temporary directory: a body of 1000000
// bytes asks for 6242880.
constexpr unsigned long long kUploadRoom = 5242880;

std::string RequestText(const ULVO::APIRequest* request) {
  return talvenor::RedactedText(request->GetParam(""));
}

// The progress folder, opened for the files in it.
class ProgressFolder {
 public:
  ProgressFolder() = default;
  // Closes the folder only if Open succeeded. Copying is disabled below because two objects would
  // otherwise close the same descriptor.
  ~ProgressFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProgressFolder(const ProgressFolder&) = delete;
  ProgressFolder& operator=(const ProgressFolder&) = delete;

  // The name a caller's progress path gives: a bare name, or a name directly
  // in "/tmp/qxc/progress/". False for anything else (other folders, "." or
  // "..", control characters, over 255 bytes).
  static bool NameOf(const std::string& given, std::string* name) {
    // Works on a copy and sets the result only on success. "/tmp/qxc/progress/a.json" and "a.json"
    // both give "a.json"; "/tmp/qxc/progress/x/y" leaves "x/y", which the slash test refuses, and
    // the folder path alone leaves an empty name.
    std::string n = given;
    const std::string folder = kProgressFolder;
    if (n.compare(0, folder.size(), folder) == 0) n = n.substr(folder.size());
    if (n.empty() || n == "." || n == ".." || n.size() > 255) return false;
    for (char c : n)
      if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    *name = n;
    return true;
  }

  // Opens (making as needed) <root>/tmp/qxc/progress as root's own folder,
  // following no link below <root>/tmp. False when it cannot.
  bool Open() {
    // Has to succeed before Kind, Write, Read or Remove, which name files relative to fd_. The
    // descriptors of the upper levels are closed on the way, so only the progress folder's own
    // stays held until the destructor.
    talvenor::ScopedRootIds root;
    const std::string top = talvenor::RootPath("/tmp");
    // An existing directory is the normal case, so EEXIST passes; O_DIRECTORY below then refuses
    // anything else at that path.
    if (::mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) return false;
    int tmp = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return false;
    int qxc = talvenor::OpenOwnSubdir(tmp, "qxc");
    ::close(tmp);
    if (qxc < 0) return false;
    fd_ = talvenor::OpenOwnSubdir(qxc, "progress");
    ::close(qxc);
    return fd_ >= 0;
  }

  // 1 a regular file, 0 nothing of that name, -1 anything else (a link).
  int Kind(const std::string& name) const {
    // The link itself is examined, so it fails the regular-file test. Errors other than ENOENT
    // also give -1, so a name that cannot be examined is not mistaken for a free one.
    talvenor::ScopedRootIds root;
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? 0 : -1;
    return S_ISREG(st.st_mode) ? 1 : -1;
  }

  // Replaces the file whole (a new file renamed over the name; a link of
  // that name is replaced, never followed).
  bool Write(const std::string& name, const Json::Value& value) const {
    // The rename within one folder is atomic, so a reader gets either the whole old object or the
    // whole new one. This matters because the child rewrites the file while UploadProgressGet may
    // be reading it.
    talvenor::ScopedRootIds root;
    std::string text = talvenor::JsonToString(value);
    std::string tmp(".");
    // Only the first 200 bytes of the name are used, because a 255-byte name plus dots and random
    // suffix would exceed the usual limit for a file name.
    tmp.append(name, 0, 200).append(".").append(talvenor::RandomHex(8));
    int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
      // A write may take only part of the text, so the loop carries on from the bytes already
      // done. An interrupted call is repeated.
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    // Closing can report a delayed write error, so it is checked before the rename. On failure the
    // old file stays in place and the temporary one is removed.
    if (::close(fd) != 0) ok = false;
    if (ok && ::renameat(fd_, tmp.c_str(), fd_, name.c_str()) == 0) return true;
    ::unlinkat(fd_, tmp.c_str(), 0);
    return false;
  }

  // Reads the file as one JSON object.
  bool Read(const std::string& name, Json::Value* out) const {
    talvenor::ScopedRootIds root;
    // O_NONBLOCK keeps the open from waiting on a pipe of that name; the fstat check then refuses
    // whatever is not a regular file.
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536;
    char buf[4096];
    while (ok) {
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r < 0 && errno == EINTR) continue;
      // The size is tested again while reading, since the file may have grown after fstat: 65536
      // bytes pass, one more does not. The negative test comes first, so an error code is never
      // cast to a size.
      if (r < 0 || text.size() + static_cast<size_t>(r) > 65536) ok = false;
      if (r <= 0) break;
      text.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return ok && talvenor::JsonParse(text, out) && out->isObject();
  }

  bool Remove(const std::string& name) const {
    talvenor::ScopedRootIds root;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
  }

 private:
  int fd_ = -1;
};

// One shape for three writers: Upload's opening record, the child's updates and Upload's closing
// record. The done member must stay a boolean, because UploadProgressGet deletes the file only on
// a boolean true.
Json::Value ProgressObject(unsigned long long progress, const std::string& task_id, bool done) {
  Json::Value v(Json::objectValue);
  v["progress"] = static_cast<Json::UInt64>(progress);
  v["task_id"] = task_id;
  v["done"] = done;
  return v;
}

// The progress child: rewrites the progress file once a second from the
// size of the receiving file until it reaches `file_size`, then ends at once
// (no clean-up of the parent's objects).
[[noreturn]] void ProgressChild(const ProgressFolder& folder, const std::string& name,
                                const std::string& receiving, unsigned long long file_size) {
  // The id stays empty and done stays false here even at 100 per cent; only Upload's own last
  // record reports the upload as finished.
  Json::Value progress = ProgressObject(0, "", false);
  unsigned long long seen = 0;
  // Upload makes sure before the fork that file_size is above zero; with zero the loop would end
  // before its first update.
  while (seen < file_size) {
    ::sleep(1);
    struct stat st;
    // A failed look is repeated a second later. If the receiving file never appears, the loop runs
    // until StopChild ends it.
    if (::stat(receiving.c_str(), &st) != 0) continue;
    seen = static_cast<unsigned long long>(st.st_size);
    // Multiplying first keeps whole percents, and 128 bits hold the product for any size. Of 1000
    // bytes, 750 give 75 and 999 give 99; 1500 give 150, which ends the loop without being
    // written.
    unsigned __int128 pct = static_cast<unsigned __int128>(seen) * 100 / file_size;
    if (pct > 100) {
      talvenor::Log(LOG_ERR, "%s:%d Error progress value: %d", kSrc, __LINE__,
                    pct > 0x7fffffff ? 0x7fffffff : static_cast<int>(pct));
      break;
    }
    progress["progress"] = static_cast<Json::UInt64>(pct);
    // A failed write is only logged, as the next round tries again with newer numbers.
    if (!folder.Write(name, progress))
      talvenor::Log(LOG_ERR, "%s:%d Json.toFile failed, the file path is: [%s]", kSrc, __LINE__,
                    talvenor::LogText(name).c_str());
  }
  ::_exit(0);
}

// Ends the progress child and reaps it.
void StopChild(pid_t pid) {
  // The first waitpid reaps a child that has already ended; one still running is killed and waited
  // for. Once this returns no update can follow, and Upload relies on that: a late one would
  // replace its final record.
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    if (::kill(pid, SIGKILL) == 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    talvenor::Log(LOG_ERR, "%s:%d Failed to kill child progress", kSrc, __LINE__);
    ::sleep(1);
  }
}

}  // namespace

// The order is fixed: temporary room, form fields, opening progress record, the file itself,
// rename, task id, closing record. Each step uses what the earlier ones produced, and the first
// failure ends the request.
void UtilsAPI::Upload(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  unsigned long long length = 0;
  // A length that cannot be parsed counts as 0, so just the extra room is asked for. The sum stops
  // at the largest 64-bit value instead of wrapping round to a small one.
  if (!UlvoQXC::Utils::stoull(request->GetEnv("CONTENT_LENGTH"), length)) length = 0;
  unsigned long long need = length > ~0ULL - kUploadRoom ? ~0ULL : length + kUploadRoom;
  std::string tmp_dir;
  if (UlvoQXC::Utils::GetUploadTmpDir(need, tmp_dir) != 1) {
    // No answer: the framework's 100.
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetUploadTmpDir, FileSize:[%llu]", kSrc, __LINE__,
                  need);
    return;
  }
  ULVO::APIUpload upload(request);
  const std::string receiving = upload.ReceivingFile();
  if (!request->IsUploadRequest()) {
    talvenor::Log(LOG_ERR, "%s:%d Is not upload request: [%s]", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value post(Json::objectValue);
  if (int rc = upload.GetUploadParam(post); rc != 1) {
    talvenor::Log(LOG_ERR, "%s:%d GetUploadParam error, errnum [%d]", kSrc, __LINE__, rc);
    response->SetError(402, Json::Value());
    return;
  }
  unsigned long long file_size = 0;
  std::string progress_path;
  if (post.isMember("file_size") || post.isMember("progress_path")) {
    // Either field makes file_size compulsory, and it must be text: "1000" passes, a JSON number
    // answers 402. With file_size alone the upload runs without progress.
    const Json::Value& size = post["file_size"];
    if (!size.isString() || !UlvoQXC::Utils::stoull(size.asString(), file_size)) {
      talvenor::Log(LOG_ERR, "%s:%d ullFileSize stoull exception: [%s]", kSrc, __LINE__,
                    talvenor::JsonToString(size).c_str());
      response->SetError(402, Json::Value());
      return;
    }
    progress_path = post["progress_path"].isString() ? post["progress_path"].asString() : "";
  }

  Json::Value file(Json::objectValue);
  int received = 0;
  ProgressFolder folder;
  std::string name;
  const bool with_progress = !progress_path.empty();
  if (with_progress) {
    // The child needs a file to measure and a total to measure it against.
    if (receiving.empty() || file_size == 0) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Bad parameters for get progress. Progress path:[%s], strTmpFile:[%s], "
                    "FileSize:[%llu]",
                    kSrc, __LINE__, talvenor::LogText(progress_path).c_str(), receiving.c_str(),
                    file_size);
      response->SetError(402, Json::Value());
      return;
    }
    // Only a file of the progress folder; nothing is touched otherwise.
    const bool named = ProgressFolder::NameOf(progress_path, &name);
    // A refused name does not even create the folder. If the folder cannot be opened, Kind is
    // skipped and the answer is 411 below; a link or directory of that name answers 402.
    const bool opened = named && folder.Open();
    if (!named || (opened && folder.Kind(name) < 0)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                    RequestText(request).c_str());
      response->SetError(402, Json::Value());
      return;
    }
    // Written before the fork, so a caller polling early finds 0 per cent, and a write failure is
    // answered before the file is taken.
    if (!opened || !folder.Write(name, ProgressObject(0, "", false))) {
      talvenor::Log(LOG_ERR, "%s:%d Json.toFile failed, the file path is: [%s]", kSrc, __LINE__,
                    talvenor::LogText(progress_path).c_str());
      response->SetError(411, Json::Value());
      return;
    }
    pid_t child = ::fork();
    if (child < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to fork", kSrc, __LINE__);
      response->SetError(411, Json::Value());
      return;
    }
    // The child never returns from this call, so the lines after it run only in the parent.
    if (child == 0) ProgressChild(folder, name, receiving, file_size);
    received = upload.GetUploadFile(file);
    // Comes before the result is looked at, so a failed upload leaves no child behind either.
    StopChild(child);
  } else {
    received = upload.GetUploadFile(file);
  }
  if (received != 1) {
    talvenor::Log(LOG_ERR, "%s:%d GetUploadFile error, errnum [%d]", kSrc, __LINE__, received);
    response->SetError(received, Json::Value());
    return;
  }

  // The framework's own report of the received file wins over form fields
  // of the same names.
  for (const auto& n : file.getMemberNames()) post[n] = file[n];
  Json::Value params(Json::objectValue);
  params["postParam"] = post;
  request->InitParam(params, 0);
  const Json::Value& tmp = post["file_tmp"];
  if (!tmp.isString()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  std::string stored;
  // From here on the file is known by its new path. The task id is generated for that path, and
  // UploadClean later turns the id back into a path to delete.
  if (UlvoQXC::Utils::RandomRename(tmp.asString(), stored) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to random rename [%s]", kSrc, __LINE__,
                  talvenor::LogText(tmp.asString()).c_str());
    response->SetError(411, Json::Value());
    return;
  }
  std::string task_id;
  if (UlvoQXC::Utils::UploadFileTaskIdGenerater(stored, task_id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to generate task id", kSrc, __LINE__);
    // No id names the file: it goes rather than stay for ever.
    talvenor::ScopedRootIds root;
    ::unlink(stored.c_str());
    response->SetError(1300, Json::Value());
    return;
  }
  if (!with_progress) {
    Json::Value data(Json::objectValue);
    data["task_id"] = task_id;
    response->SetSuccess(data);
    return;
  }
  // Carries the task id for a caller that only polls, and its done flag lets UploadProgressGet
  // delete the file.
  Json::Value done = ProgressObject(100, task_id, true);
  if (!folder.Write(name, done)) {
    talvenor::Log(LOG_ERR, "%s:%d Json.toFile failed, the file path is: [%s]", kSrc, __LINE__,
                  talvenor::LogText(progress_path).c_str());
    response->SetError(411, Json::Value());
    return;
  }
  response->SetSuccess(done);
}

void UtilsAPI::UploadProgressGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto path = request->GetAndCheckString("progress_path", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  std::string name;
  ProgressFolder folder;
  if (path.IsInvalid() || !ProgressFolder::NameOf(path.Get(), &name)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s]", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // A folder that cannot be opened counts as a missing file and answers 411.
  int kind = folder.Open() ? folder.Kind(name) : 0;
  if (kind < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s]", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  if (kind == 0) {
    talvenor::Log(LOG_ERR, "%s:%d File not exist: [%s]", kSrc, __LINE__,
                  talvenor::LogText(path.Get()).c_str());
    response->SetError(411, Json::Value());
    return;
  }
  Json::Value progress;
  if (!folder.Read(name, &progress)) {
    talvenor::Log(LOG_ERR, "%s:%d Cant read file: [%s]", kSrc, __LINE__,
                  talvenor::LogText(path.Get()).c_str());
    response->SetError(411, Json::Value());
    return;
  }
  // An unfinished record stays, so a running upload can be polled repeatedly; after a finished one
  // has been answered and removed, the next request gets 411. A failed removal is only logged.
  if (progress["done"].isBool() && progress["done"].asBool() && !folder.Remove(name))
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove file:[%s]", kSrc, __LINE__,
                  talvenor::LogText(path.Get()).c_str());
  response->SetSuccess(progress);
}

void UtilsAPI::UploadClean(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto task_id =
      request->GetAndCheckString("task_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (task_id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  std::string path;
  if (UlvoQXC::Utils::UploadTaskGetPathByTaskId(task_id.Get(), path) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get patch path by task id %s", kSrc, __LINE__,
                  talvenor::LogText(task_id.Get()).c_str());
    response->SetError(1301, Json::Value());
    return;
  }
  talvenor::ScopedRootIds root;
  struct stat st;
  // Neither lstat nor unlink follows a link at the path itself. The id is destroyed only after the
  // file is gone, so a failed deletion keeps it for another try.
  if (::lstat(path.c_str(), &st) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Image not found", kSrc, __LINE__);
    response->SetError(1301, Json::Value());
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete image", kSrc, __LINE__);
    response->SetError(1301, Json::Value());
    return;
  }
  // The request folder of the framework that held it goes once empty.
  const std::string uploads = talvenor::RootPath("/var/run/talvenor/upload") + "/";
  // Only a folder directly below the upload folder qualifies: for "upload/a/file" it is
  // "upload/a", while "upload/file" and "upload/a/b/file" remove none. rmdir refuses a folder that
  // still holds files, and its result is ignored.
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.size() > uploads.size() && dir.compare(0, uploads.size(), uploads) == 0 &&
      dir.find('/', uploads.size()) == std::string::npos)
    ::rmdir(dir.c_str());
  if (UlvoQXC::Utils::UploadTaskIdDestroy(task_id.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to destroy task id", kSrc, __LINE__);
    response->SetError(1301, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void UtilsAPI::ListTaskQueue(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto group = request->GetAndCheckString("task_group_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  if (group.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  RequestText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value list;
  // The list is answered just as the queue returns it; any result but 0 is 2000.
  if (UlvoQXC::TaskQueueListByGroup(group.Get(), list) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get task list of task group [%s].", kSrc, __LINE__,
                  talvenor::LogText(group.Get()).c_str());
    response->SetError(2000, Json::Value());
    return;
  }
  response->SetSuccess(list);
}

}  // namespace UlvoQXCWebAPI
