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

// Reads a whole file. Errors are PathError("open"/"read", path, errno).
base::Result<base::Bytes> ReadFile(const std::string& path);

// Creates dir and its missing parents with the given mode; an existing
// directory is success. Errors are PathError("mkdir", ...).
base::Status MkdirAll(const std::string& dir, unsigned mode = 0755);

// The directory part of a path ("a/b" for "a/b/c", "." for "c", "/" for "/c").
std::string Dir(std::string_view path);

// Joins path elements with "/" (no cleaning beyond collapsing the joints).
std::string Join(std::string_view a, std::string_view b);

}  // namespace ombrel::fsutil
