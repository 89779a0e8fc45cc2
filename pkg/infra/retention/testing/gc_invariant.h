// The invariant of garbage collection, checked by the safety tests after
// every step: every blob that a manifest or a trashed manifest of the
// repository references exists and decodes to its hash (gc_referenced.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/retention/testing/gc_referenced.h"

namespace tarnel::retention::testing {

// The invariant as a test assertion; answers the number of referenced
// blobs missing or undecodable (0 when it holds).
inline int64_t ExpectInvariant(const std::string& repo, base::ByteView key = {}) {
  auto r = CheckReferenced(repo, key);
  EXPECT_TRUE(r.unreadable.empty()) << "unreadable manifest: " << r.unreadable.front();
  EXPECT_TRUE(r.missing.empty()) << r.missing.size() << " referenced blob(s) missing, first " << r.missing.front();
  EXPECT_TRUE(r.undecodable.empty()) << "undecodable blob: " << r.undecodable.front();
  return static_cast<int64_t>(r.missing.size() + r.undecodable.size());
}

}  // namespace tarnel::retention::testing
