// Operating-system errors as base::Error values.
//
// Every failed system call of the engine is reported as "<op> <path>: <text>"
// with the errno kept in the chain (payload Errno) and, for the three classes
// callers test for, a sentinel kind: ErrNotExist, ErrExist and ErrPermission.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::fsutil {

inline const base::ErrorKind ErrNotExist{"file does not exist"};
inline const base::ErrorKind ErrExist{"file already exists"};
inline const base::ErrorKind ErrPermission{"permission denied"};
// A stored file that is a FIFO, a device, a socket or a directory.
inline const base::ErrorKind ErrNotRegularFile{"not a regular file"};
// A stored file larger than its reader accepts.
inline const base::ErrorKind ErrFileTooLarge{"file too large"};

// The errno of a failed system call, found with base::As<Errno>.
struct Errno {
  int code = 0;
};

// The system's text for an errno value ("no such file or directory").
std::string ErrnoText(int code);

// "<op> <path>: <errno text>", carrying Errno{code} and the matching class.
base::Error PathError(std::string_view op, std::string_view path, int code);

// The errno recorded anywhere in err's chain, or 0.
int ErrnoOf(const base::Error& err);

// The platform's own not-found test: the chain carries ENOENT.
bool IsNotExist(const base::Error& err);

// Opens a file the engine stores (a blob record, a manifest, a key file,
// the configuration, a registry) for reading, and returns its descriptor and
// size. The open never blocks (O_NONBLOCK), so a FIFO or a device planted in
// the file's place cannot hang the reader; anything but a regular file is
// refused with "open <path>: not a regular file" (ErrNotRegularFile). The
// descriptor is handed back in blocking mode. Other failures are
// PathError("open"/"stat", path, errno).
struct StoredFile {
  int fd = -1;
  int64_t size = 0;
};
base::Result<StoredFile> OpenStoredFile(const std::string& path);

// Reads a whole stored file, opened with OpenStoredFile. With maxBytes >= 0 a
// larger file is refused before anything is read, and so is one that grows
// past the limit while it is read: "read <path>: <n> bytes exceeds the limit
// of <max> bytes" (ErrFileTooLarge). Read errors are PathError("read", ...).
base::Result<base::Bytes> ReadFile(const std::string& path, int64_t maxBytes = -1);
// ReadFile into out, which holds the file's bytes on success (and anything
// on failure). A buffer kept across calls is reused: nothing is allocated
// or cleared while it is large enough.
base::Status ReadFileInto(const std::string& path, int64_t maxBytes, base::Bytes& out);
// ReadFileInto from a file opened with OpenStoredFile, from the
// descriptor's position on; path names it in errors. The descriptor stays
// open.
base::Status ReadStoredFileInto(const StoredFile& f, const std::string& path, int64_t maxBytes, base::Bytes& out);

// mkdir -p: creates every missing folder of dir with mode (before the
// umask); folders that exist are left as they are, and an empty path is
// nothing to do. Fails with "mkdir <folder>: <strerror text>" for the first
// folder that cannot be made, or "mkdir <dir>: not a directory" when dir
// ends up being something else; the error carries PathError's kinds and
// errno.
base::Status MkdirAll(const std::string& dir, unsigned mode = 0755);

// The directory part of a path ("a/b" for "a/b/c", "." for "c", "/" for "/c").
std::string Dir(std::string_view path);

// Joins path elements with "/" (no cleaning beyond collapsing the joints).
std::string Join(std::string_view a, std::string_view b);

}  // namespace ombrel::fsutil
