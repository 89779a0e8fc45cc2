// The metadata key, QVM1 encrypted manifests and opening any stored object
// by its magic.
//
//   QVM1: "QVM1" | IV(12) | payload sealed under the metadata key
// The metadata key is HKDF-SHA-256(master key, salt "zqp/hashcore-lab/w4").
#pragma once

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::crypto {

base::SecretBytes DeriveMetadataKey(base::ByteView masterKey);
base::Result<base::Bytes> EncryptManifest(base::ByteView payload, base::ByteView masterKey);
// Tries the metadata key, then the master key itself.
base::Result<base::Bytes> DecryptManifest(base::ByteView record, base::ByteView masterKey);
// QVM1 manifests and QZ1/QZ2/QZ3 records; data under 4 bytes is returned
// unchanged.
base::Result<base::Bytes> DecryptIfEncrypted(base::ByteView data, base::ByteView key);

}  // namespace ombrel::crypto
