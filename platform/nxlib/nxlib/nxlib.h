// C utility library: file helpers with C linkage.
//
// Paths are used exactly as given; callers resolve fixed system paths under
// the host root themselves. Every function records its outcome in a
// per-thread error code that NXLIBCErrGet returns (NXLIB_ERR_NONE after a
// success).
//
// Thread safety: all functions may be called from any thread. Functions that
// change a file replace it atomically (temporary file and rename), so readers
// see the old or the new content, never a mix; two writers of the same file
// at once may lose one of the two changes, so callers that write a shared
// file serialise their writes with a lock of their own.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef int BOOL;

// Error codes returned by NXLIBCErrGet.
#define NXLIB_ERR_NONE 0x0000
#define NXLIB_ERR_OUT_OF_MEMORY 0x0100
#define NXLIB_ERR_BAD_PARAMETER 0x0D00
#define NXLIB_ERR_IO 0x0B00
#define NXLIB_ERR_ACCESS 0x0F00
#define NXLIB_ERR_NO_SUCH_FILE 0x1400
#define NXLIB_ERR_KEY_NOT_FOUND 0x2000
#define NXLIB_ERR_NAME_TOO_LONG 0x2100

#ifdef __cplusplus
extern "C" {
#endif

// The error code of the last call of this library made by this thread.
int NXLIBCErrGet(void);

// TRUE when `path` names an existing file, directory or other object
// (symbolic links are followed); FALSE for a null path or when it does not
// exist or cannot be examined.
BOOL NXLIBCFileExist(const char* path);

// Creates `path` (mode 0666 less the umask) when it does not exist and sets
// its access and modification times to now. 0 on success, -1 on failure
// (the directory is missing, no permission...).
int NXLIBCFileTouch(const char* path);

// Reads the value of `key` from a text file of "key=value" lines. Blanks
// around key and value are ignored, a value in double quotes loses its
// quotes, lines starting with '#' are comments, and the first line of the
// key wins. The value is copied into `value` (`size` bytes, always NUL
// terminated), cut to size - 1 characters when longer. `flags` is reserved
// and must be 0. Result: the number of characters copied (0 for an empty
// value), or -1 when the arguments are bad, the file cannot be read or the
// key is absent.
int NXLIBCFileGetKeyValue(const char* file, const char* key, char* value, size_t size, int flags);

// Sets `key` to `value` in a text file of "key=value" lines: the first line
// of the key is replaced, further lines of that key are removed, and the line
// is appended when the key is absent. The line is written with `format`,
// which holds exactly two "%s" (key, value) and no other conversion; null
// means "%s=\"%s\"\n". The file is created (mode 0644 less the umask) when
// missing, otherwise it keeps its mode. A key that is empty or holds '=',
// '#', a blank or a line break, or a value with a line break or a double
// quote, is refused. 0 on success, -1 on failure; on failure the file is
// unchanged.
int NXLIBCFileSetKeyValue(const char* file, const char* key, const char* value, const char* format);

// Makes a new, empty file with a unique name in the directory `dir` (mode
// 0600) and writes its path into `path` (`size` bytes). The file exists when
// the call returns, so the name cannot be taken by anyone else; the caller
// opens it, and removes it when not renamed. 0 on success, -1 on failure
// (bad arguments, path longer than size - 1, directory missing or not
// writable).
int NXLIBCFileITmpName(const char* dir, char* path, size_t size);

// Runs the program at `path` (used as given: no shell, no PATH search) with
// the arguments that follow, up to a terminating null pointer; argv[0] is
// `path`. Mode "r" reads the program's standard output, "w" writes its
// standard input. Null when the mode is neither, or the program cannot be
// started (missing, not executable). The stream is closed with
// NXLIBCPclose, never fclose.
FILE* NXLIBCPopen(const char* path, const char* mode, ...);

// Closes a stream of NXLIBCPopen and waits for its program: the wait status
// (waitpid), or -1 for a stream not opened there.
int NXLIBCPclose(FILE* stream);

// Removes the blanks (spaces, tabs, line breaks) at both ends of the text
// in place. The text, or null for a null text.
char* NXLIBCStrTrimSpace(char* text);

// Flags of NXLIBCProcForkEx.
#define NXLIB_FORK_NEW_SESSION 0x01  // the child starts a new session
#define NXLIB_FORK_NULL_STDIO 0x40   // the child's streams are on /dev/null

// fork(2) with the flags applied in the child: the child's pid in the
// parent, 0 in the child, -1 when no child could be made.
int NXLIBCProcForkEx(int flags);

// Text-to-text table (NXLIBSZHASH) for at most `capacity` keys, and list of
// texts (NXLIBSZLIST) for at most `capacity` entries. Both own copies of the
// texts given to them; keys enumerate in byte order.
typedef struct NXLIBC_SZHASH NXLIBC_SZHASH, *PNXLIBC_SZHASH;
typedef PNXLIBC_SZHASH NXLIBSZHASH;
typedef struct NXLIBC_SZLIST NXLIBC_SZLIST, *PNXLIBC_SZLIST;
typedef PNXLIBC_SZLIST NXLIBSZLIST;

// A table or list, or null (NXLIB_ERR_OUT_OF_MEMORY, or
// NXLIB_ERR_BAD_PARAMETER for a capacity of 0).
PNXLIBC_SZHASH NXLIBCSzHashAlloc(size_t capacity);
void NXLIBCSzHashFree(PNXLIBC_SZHASH hash);
// Sets `key` (non-empty) to `value`. The number of keys, or -1 when the key
// is empty, an argument is null or the table is full.
int NXLIBCSzHashSetValue(PNXLIBC_SZHASH hash, const char* key, const char* value);
// The value of `key`, valid until the key changes; null when absent
// (NXLIB_ERR_KEY_NOT_FOUND).
const char* NXLIBCSzHashGetValue(PNXLIBC_SZHASH hash, const char* key);
// Replaces the entries of `list` with the table's keys. The number of keys,
// or -1 for null arguments or when the keys do not fit the list.
int NXLIBCSzHashEnumKey(PNXLIBC_SZHASH hash, PNXLIBC_SZLIST list);

PNXLIBC_SZLIST NXLIBCSzListAlloc(size_t capacity);
void NXLIBCSzListFree(PNXLIBC_SZLIST list);
// Appends a copy of `text`: the new number of entries, -1 when full.
int NXLIBCSzListPush(PNXLIBC_SZLIST list, const char* text);
int NXLIBCSzListCount(PNXLIBC_SZLIST list);
// Entry `index`, or null when out of range.
const char* NXLIBCSzListGet(PNXLIBC_SZLIST list, int index);

// Replaces the entries of `list` with the non-empty pieces of `text` between
// any of the characters of `delims` (as strtok). The number of pieces, or
// -1 for null arguments or when the pieces do not fit the list.
int NXLIBCStrTok(const char* text, const char* delims, PNXLIBC_SZLIST list);

#ifdef __cplusplus
}
#endif
