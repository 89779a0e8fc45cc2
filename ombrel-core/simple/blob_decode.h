// Reading a stored blob back: the one decoder of stored blob bytes.
//
// A stored blob is a QZ1/QZ2/QZ3 record (encrypted repositories) or the
// payload itself. The payload is the plaintext or a zstd frame of it; which
// one is decided by the blob's key: the payload is the plaintext when its
// SHA-256 equals the key, else it is decompressed and checked again. A
// mismatch is an error, never served data. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline const base::ErrorKind ErrBlobHashMismatch{"blob content does not match its hash"};

// True when data begins with "QZ1", "QZ2" or "QZ3" and a zero byte.
bool IsBlobRecord(base::ByteView data);

// The checked plaintext of one stored blob. A record with an empty key
// fails with "encrypted blob requires key but none provided (magic %q)";
// a failed decryption or decompression returns its error; a plaintext whose
// SHA-256 is not `hash` fails with ErrBlobHashMismatch.
base::Result<base::Bytes> DecodeStoredBlob(base::ByteView stored, base::ByteView key, std::string_view hash);

// DecodeStoredBlob of the stored bytes held in blob, which holds the checked
// plaintext on success (and anything on failure); spare is working space.
// Both buffers are reused as they are: kept across calls, they spare every
// allocation and clearing of room, and a plain payload is never copied.
base::Status DecodeStoredBlobInPlace(base::Bytes& blob, base::Bytes& spare, base::ByteView key, std::string_view hash);

}  // namespace ombrel::simple
