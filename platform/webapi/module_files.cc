/*
 * Serves single files from one folder over HTTP GET. The handler passes the last path segment to
 * ReadModuleFile, which vets the name and reads the whole file into memory; any refusal becomes
 * the same 404.
 */
#include "module_files.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "talvenor/hostroot.h"

namespace apihost {
namespace {

// A plain file name: no folder part, no hidden or special entry.
bool PlainName(const std::string& name) {
  // The leading dot test stops "." and "..", and the loop stops "a/b" at the slash.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

// Reads the regular file `name` of the folder; false for anything else.
bool ReadModuleFile(const std::string& name, std::string* content) {
  if (!PlainName(name)) return false;
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  int fd = ::open((ModuleFilesDir() + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checking the open descriptor ties the test to the file being read; a folder opens but fails
  // here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    content->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content->size()) {
      ssize_t n = ::read(fd, &(*content)[got], content->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Drops the unfilled tail if the file shrank after fstat.
    content->resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string ModuleFilesDir() { return talvenor::RootPath("/usr/ulvo/ulvodr/www"); }

void ServeModuleFiles(httplib::Server& server) {
  // The group also matches an empty name, which PlainName rejects.
  server.Get(R"(/webman/modules/ulvodr/([^/]*))",
             [](const httplib::Request& q, httplib::Response& r) {
               std::string content;
               if (!ReadModuleFile(q.matches[1].str(), &content)) {
                 r.status = 404;
                 r.set_content("not found\n", "text/plain");
                 return;
               }
               r.set_content(std::move(content), "application/octet-stream");
             });
}

}  // namespace apihost
