/*
 * Checks how Of sorts an error into one of the stored kinds. One table pairs errors, shaped like
 * those of the file system, the engine, the repository domain and the cloud layer, with the kind
 * each must get, and a single loop runs them all through Of. Errors with an errno or a sentinel
 * come first, then errors that have nothing but a text. A second test covers the overload that
 * takes a Status, where success must give no kind at all.
 */
#include "pkg/domain/errkind/errkind.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::errkind {
namespace {

namespace fsutil = ombrel::fsutil;

// A marker kind such as the cloud layer's, which this package cannot name.
const base::ErrorKind testSftpAuth{"sftp authentication failed"};

TEST(ErrorKindOf, ClassifiesByKindErrnoAndText) {
  // The name serves the failure output only; want can be a view because the kind constants it
  // points to live as long as the program.
  struct Case {
    const char* name;
    base::Error err;
    std::string_view want;
  };
  // Several errno values share one kind: EDQUOT counts as no_space like ENOSPC, and EROFS as
  // permission like EACCES and EPERM. The order of the checks in Of matters for some rows: the
  // Drive error carries a 403 yet must give no_space, which is looked for before auth.
  const Case cases[] = {
      // errno anywhere in the chain, however deep it is wrapped.
      {"enospc", base::Errorf("store blobs: %w", fsutil::PathError("write", "/r/tmp-1", ENOSPC)), kNoSpace},
      {"edquot", fsutil::PathError("write", "/r/x", EDQUOT), kNoSpace},
      {"repo full", ombrel::simple::NoSpaceError("/r", fsutil::PathError("write", "/r/tmp", ENOSPC)), kNoSpace},
      {"eacces", base::Errorf("open source: %w", fsutil::PathError("open", "/s/a", EACCES)), kPermission},
      {"eperm", fsutil::PathError("chmod", "/s/a", EPERM), kPermission},
      {"erofs", fsutil::PathError("mkdir", "/r/m", EROFS), kPermission},
      {"enoent", base::Errorf("stat: %w", fsutil::PathError("stat", "/gone", ENOENT)), kNotFound},
      {"econnrefused", fsutil::PathError("connect", "127.0.0.1:1", ECONNREFUSED), kUnreachable},
      {"ehostunreach", fsutil::PathError("connect", "10.0.0.1:22", EHOSTUNREACH), kUnreachable},
      {"etimedout", fsutil::PathError("connect", "10.0.0.1:22", ETIMEDOUT), kUnreachable},
      // Sentinels of the engine and the domains.
      {"wrong password", base::Errorf("unlock: %w", base::Error(ombrel::simple::ErrWrongPassword)), kWrongPassword},
      {"locked", base::Error::OfKind(ErrRepositoryLocked, "repository /r is locked: unlock it to verify"), kLocked},
      {"cancelled", base::Errorf("upload: %w", base::Error(base::ErrCanceled)), kCancelled},
      {"repo not found", base::Errorf("get: %w", base::Error(repository::ErrRepositoryNotFound)), kNotFound},
      {"backend not found", base::Error::OfKind(cloud::ErrBackendNotFound, "cloud backend 7 not found"), kNotFound},
      {"auth marker", base::Error::WithCauses("ssh: handshake failed", {base::Error(testSftpAuth)}), kAuth},
      // A cancellation wins over what the cancelled step was doing.
      {"cancel over enoent",
       base::Error::WithCauses("stop", {fsutil::PathError("open", "/a", ENOENT), base::Error(base::ErrCanceled)}),
       kCancelled},
      // Texts of the HTTP client and the cloud backends, with no errno.
      {"refused text", base::Error("dial tcp: connect: connection refused"), kUnreachable},
      {"no such host", base::Error("dial tcp: lookup: no such host (x)"), kUnreachable},
      {"s3 403",
       base::Error("operation error S3: PutObject, https response error StatusCode: 403, api error "
                   "SignatureDoesNotMatch: bad"),
       kAuth},
      {"webdav 401", base::Error("PROPFIND: 401 Unauthorized"), kAuth},
      {"s3 404 bucket",
       base::Error("operation error S3: ListObjectsV2, https response error StatusCode: 404, api error NoSuchBucket"),
       kNotFound},
      {"disk full text", base::Error("write manifest tmp: no space left on device"), kNoSpace},
      {"webdav full", base::Error("PUT /dav/qz/ab: 507 Insufficient Storage"), kNoSpace},
      {"drive full",
       base::Error("upload: googleapi: Error 403: The user's Drive storage quota has been exceeded., "
                   "storageQuotaExceeded"),
       kNoSpace},
      {"wrong password text", base::Error("decrypt failed (wrong password?)"), kWrongPassword},
      // A port that holds "401" is no status code.
      {"port is not a status", base::Error("backend 127.0.0.1:54017 answered garbage"), kOther},
      {"plain", base::Error("manifest checksum mismatch"), kOther},
  };
  // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run shows all the rows
  // that went wrong, with their name and message.
  for (const auto& c : cases) {
    EXPECT_EQ(Of(c.err), c.want) << c.name << ": " << c.err.message();
  }
}

TEST(ErrorKindOf, StatusWithoutErrorHasNoKind) {
  // Success gives empty text and not "other", which is the answer for an error that nothing
  // matches.
  EXPECT_EQ(Of(base::OkStatus()), "");
  // A failed Status must get the same kind as the error inside it: ENOSPC gives no_space here as
  // in the table above.
  EXPECT_EQ(Of(base::Status(fsutil::PathError("write", "/r/x", ENOSPC))), kNoSpace);
}

}  // namespace
}  // namespace tarnel::errkind
