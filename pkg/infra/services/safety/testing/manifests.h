// Manifests written by the engine for the safety services' tests: a
// snapshot's files by name, with made-up hashes, in a local metadata folder.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::safety::testing {

struct TestFile {
  std::string path;  // "/"-separated, relative to the source root
  int64_t size = 1;
  std::string hash;  // content hash; may be empty
  std::vector<ombrel::simple::ChunkRef> chunks;
};

// Saves a manifest of the source at the snapshot time (microseconds, whole
// seconds) into <metaDir>/manifests/<cloudID>; answers its path.
inline std::string SaveTestManifest(const std::string& metaDir, int64_t sourceID, const std::string& cloudID,
                                    int64_t snapshotTime, const std::vector<TestFile>& files) {
  base::FakeClock at(base::Time::FromUnixMicro(snapshotTime));
  auto m = ombrel::simple::NewManifest(sourceID, cloudID, "src", "/src", "dev1", at);
  for (const auto& f : files) {
    ombrel::simple::FileEntry e;
    e.Name = f.path;
    e.Size = f.size;
    e.ContentHash = f.hash.empty() && f.chunks.empty() ? base::Sha256Hex(f.path) : f.hash;
    e.Chunks = f.chunks;
    m->AddFile(e);
  }
  auto saved = ombrel::simple::SaveManifestWithKey(metaDir, *m, {}, at);
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message());
  return saved.ok() ? *saved : "";
}

// Sets the process time zone (a POSIX TZ text) for a test and puts the
// previous one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  struct reread {
    ~reread() { tzset(); }
  };
  reread reread_;  // destroyed last, once env_ has put TZ back
  base::testing::ScopedEnv env_;
};

// n files "<prefix><i><ext>".
inline std::vector<TestFile> NamedFiles(int n, const std::string& prefix, const std::string& ext) {
  std::vector<TestFile> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i) + ext, 1, "", {}});
  return out;
}

}  // namespace tarnel::safety::testing
