// Helpers shared by the fuzz targets: a private host root, a quiet system
// log, and the input fed through the kinds of descriptor the code under test
// reads from (a stream socket, a file).
//
// Thread safety: each object belongs to one call of a target's entry
// function; UsePrivateRoot may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace talvenor_fuzz {

// Makes a fresh temporary folder this process's host root (once), so that
// nothing a target reaches can touch the real host's files.
void UsePrivateRoot();

// A connected local stream socket whose peer writes a copy of the input and
// then closes its end: reads see the input, then the end of the stream. The
// writer runs on a thread of its own so that inputs of any size fit.
class FedSocket {
 public:
  FedSocket(const uint8_t* data, size_t size);
  // Shuts the reading end (unless released) and waits for the writer.
  ~FedSocket();
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  // The reading end; -1 when the socket could not be made.
  int fd() const { return fd_; }
  // Hands the reading end over to an owner that closes it; the writer then
  // ends when that owner closes it.
  int Release();

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::string data_;
  std::thread writer_;
};

// A copy of the input in an anonymous in-memory file, reachable by a path
// ("/proc/self/fd/N") for code that opens files by name.
class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Stops the process with a message when an invariant of the code under test
// does not hold (a finding, like a sanitizer report).
void Check(bool ok, const char* what);

}  // namespace talvenor_fuzz
