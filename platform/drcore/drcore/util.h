// Small services of the DR core library: error code names, UUIDs, decimal
// text, directory creation and list joining.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoDRCore {
namespace ERR {

// Error codes recorded by the DR node classes and by this library. Codes
// 401..530 belong to the DR node layer; 9001 and up are this library's own.
enum Code : int {
  kNone = 0,
  kBadParameter = 401,
  kAllocFailed = 402,
  kNoHandle = 403,
  kRecord = 404,
  kNotDone = 407,
  kUnreachable = 500,
  kLoginRefused = 501,  // 501..505
  kCredValue = 506,
  kUnknownNode = 507,
  kNoSession = 509,
  kSessionNotCreated = 511,
  kSessionRemoval = 512,
  kInvalidCred = 516,
  kNodeMismatch = 518,
  kBadAnswer = 519,
  kSenderInvalid = 520,
  kNoValidConn = 522,
  kLoginCall = 523,
  kCredRequest = 524,
  kNoPrivilege = 525,
  kCredRequest6 = 526,
  kNoSuchUser = 527,
  kSessionNotFound = 528,
  kPeerNotConfirmed = 529,  // an https node whose certificate nobody confirmed
  kPeerChanged = 530,       // the node showed another certificate than the confirmed one
  kDbOpen = 9001,         // the database file could not be opened or created
  kDbStatement = 9002,    // a statement failed to compile or run
  kDbBusy = 9003,         // the database stayed locked past the busy bound
  kBadIdentifier = 9004,  // a table or column name is not a plain identifier
  kBadCommand = 9005,     // a command lacks its table or its fields
  kNotOpen = 9006,        // the handle has no open database
};

// The name of a code for log lines ("ERR_UNREACHABLE"); codes without a name
// give "ERR_CODE_<n>".
std::string ToString(int code);

}  // namespace ERR

// A new random UUID in its 36-character lower-case text form; empty on failure.
std::string GenerateUUID();

// Decimal text of a number.
std::string ToString(int value);
std::string ToString(long long value);

namespace File {

// Makes `path` a directory: true when it exists as a directory afterwards.
// Missing parents are created with mode 0755, the directory itself with
// `mode` (not narrowed by the umask). An existing directory keeps its mode.
bool CreateDir(const std::string& path, mode_t mode);

}  // namespace File

namespace Container {

// The items joined by `sep`, nothing before the first or after the last.
std::string ToString(const std::vector<std::string>& items, const std::string& sep = ",");

}  // namespace Container
}  // namespace UlvoDRCore
