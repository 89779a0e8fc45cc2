/*
 * Exercises the rotating log on real files in temporary folders. Most tests open a writer with a
 * small limit, write records of known length and then compare the names and contents found in the
 * folder. They cover the moment of rotation, the shifting and purging of the numbered files,
 * recovery after a failed reopen, reading the tail, closing, and the defaults and modes applied on
 * opening. The last one logs from several threads through the sink and counts the lines over all
 * files.
 */
#include "pkg/infra/rotatinglog/rotatinglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"

namespace fs = std::filesystem;
using tarnel::rotatinglog::New;
using tarnel::rotatinglog::Writer;

namespace {

using base::testing::TempDir;

// Replaces any earlier content; binary mode keeps the bytes exactly as given.
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Returns null after recording the failure, so a test can stop with ASSERT_NE before using the
// writer.
std::shared_ptr<Writer> mustNew(const fs::path& dir, int64_t maxSize, int maxFiles) {
  auto w = New(dir.string(), "tarnel.log", maxSize, maxFiles);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
  return w.ok() ? *w : nullptr;
}

}  // namespace

// The limit is 100 bytes and is compared after each record: 60 + 40 reaches it and rotates, 60 +
// 39 does not, and 10 + 200 rotates with all 210 bytes in the rotated file.
TEST(RotatingLog, RotatesWhenTheLimitIsReachedNotBefore) {
  struct Case {
    const char* name;
    size_t first, second;
    bool rotated;
  } cases[] = {
      {"exactly at the limit", 60, 40, true},
      {"one byte below", 60, 39, false},
      {"one record crossing the limit", 10, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto w = mustNew(dir.path(), 100, 5);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(*w->Write(std::string(c.first, 'a')), c.first);
    ASSERT_EQ(*w->Write(std::string(c.second, 'b')), c.second);
    EXPECT_EQ(fs::exists(dir.path() / "tarnel.log.1"), c.rotated);
    if (c.rotated) {
      // The record that crossed the limit stays whole in the rotated file.
      EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log.1"),
                std::string(c.first, 'a') + std::string(c.second, 'b'));
      // The fresh file is opened as part of the rotation, not by the next write, so it exists and
      // is empty.
      EXPECT_EQ(fs::file_size(dir.path() / "tarnel.log"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(dir.path() / "tarnel.log"), c.first + c.second);
    }
  }
}

// With 30 files, 29 rotated ones are kept. The shift replaces the old .29 and fills .1 to .29,
// while .30 and .31 lie outside it; that makes 31 files, and the purge removes the two highest
// numbers.
TEST(RotatingLog, TenMiBWithThirtyFilesShiftsTheSeriesAndPurgesLeftovers) {
  TempDir dir;
  // Rotated files 1..29 from an earlier run, plus 30 and 31 left over from a
  // larger setting.
  for (int k = 1; k <= 31; ++k) writeFile(dir.path() / ("tarnel.log." + std::to_string(k)), "old " + std::to_string(k));
  auto w = mustNew(dir.path(), 10 * 1024 * 1024, 30);
  ASSERT_NE(w, nullptr);
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(w->Write(mib).ok());
  // The left-overs survive opening and 9 MiB of writes, because purging happens only within a
  // rotation.
  EXPECT_TRUE(fs::exists(dir.path() / "tarnel.log.31"));  // no rotation so far
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log.1"), "old 1");
  ASSERT_TRUE(w->Write(mib).ok());  // reaches exactly 10 MiB

  EXPECT_EQ(fs::file_size(dir.path() / "tarnel.log.1"), 10u * 1024 * 1024);
  EXPECT_EQ(fs::file_size(dir.path() / "tarnel.log"), 0u);
  // Each file has moved up by one: .2 holds "old 1" and .29 holds "old 28".
  for (int k = 2; k <= 29; ++k) {
    EXPECT_EQ(base::testing::ReadFileText(dir.path() / ("tarnel.log." + std::to_string(k))),
              "old " + std::to_string(k - 1))
        << k;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "tarnel.log.30"));
  EXPECT_FALSE(fs::exists(dir.path() / "tarnel.log.31"));
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++count;
  }
  // 29 rotated files and the current one.
  EXPECT_EQ(count, 30u);

  ASSERT_TRUE(w->Write("after\n").ok());
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log"), "after\n");
}

TEST(RotatingLog, SmallFileCounts) {
  {
    SCOPED_TRACE("one file kept: only the fresh current file remains");
    TempDir dir;
    // Each record fills the 10 bytes and rotates. The .1 made by the rename is purged at once, as
    // no rotated file may stay.
    auto w = mustNew(dir.path(), 10, 1);
    ASSERT_TRUE(w->Write("0123456789").ok());
    ASSERT_TRUE(w->Write("abcdefghij").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "tarnel.log.1"));
    EXPECT_EQ(fs::file_size(dir.path() / "tarnel.log"), 0u);
  }
  {
    SCOPED_TRACE("two files kept: the current file and .1");
    TempDir dir;
    // The second rotation renames the current file over .1, so "first-----" is gone without the
    // purge having to act; "third" is below the limit and stays in the current file.
    auto w = mustNew(dir.path(), 10, 2);
    ASSERT_TRUE(w->Write("first-----").ok());
    ASSERT_TRUE(w->Write("second----").ok());
    ASSERT_TRUE(w->Write("third").ok());
    EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log.1"), "second----");
    EXPECT_FALSE(fs::exists(dir.path() / "tarnel.log.2"));
    EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log"), "third");
  }
}

// With 3 files two rotated ones are kept. After the first rotation .1 and .bak fill that number
// and both stay; after the second there are three, and .bak goes although .2 is the oldest
// numbered file.
TEST(RotatingLog, PurgeRemovesForeignSuffixesBeforeNumberedFiles) {
  TempDir dir;
  writeFile(dir.path() / "tarnel.log.bak", "foreign");
  writeFile(dir.path() / "other.log.7", "not ours");
  auto w = mustNew(dir.path(), 5, 3);
  ASSERT_TRUE(w->Write("aaaaa").ok());
  ASSERT_TRUE(w->Write("bbbbb").ok());
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log.1"), "bbbbb");
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log.2"), "aaaaa");
  EXPECT_FALSE(fs::exists(dir.path() / "tarnel.log.bak"));
  // Survives because its name does not begin with "tarnel.log.".
  EXPECT_TRUE(fs::exists(dir.path() / "other.log.7"));
}

// The open descriptor follows the renamed folder, so the ten-byte record is still written. Only
// then does the rotation fail to open a file under the old path, which leaves the writer without
// one.
TEST(RotatingLog, FailedReopenIsRetriedOnLaterWrites) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  auto w = mustNew(logs, 10, 5);
  ASSERT_NE(w, nullptr);
  // Take the folder away: the rotation after the next record cannot open a
  // new file.
  fs::rename(logs, dir.path() / "moved");
  ASSERT_TRUE(w->Write("0123456789").ok());
  EXPECT_EQ(*w->Write("lost\n"), 5u);  // dropped, reported as written

  // The writer does not make the folder again on a retry, so the test has to.
  fs::create_directories(logs);
  ASSERT_TRUE(w->Write("back\n").ok());
  // Together with "back\n" this is 8 bytes, below the limit of 10, so both records stay in one
  // file.
  ASSERT_TRUE(w->Write("ok\n").ok());
  EXPECT_EQ(base::testing::ReadFileText(logs / "tarnel.log"), "back\nok\n");
}

// The limit of 1 MiB is never reached, so the current file holds everything written. First the
// file is shorter than the request, then longer.
TEST(RotatingLog, ReadLastN) {
  TempDir dir;
  auto w = mustNew(dir.path(), 1 << 20, 5);
  ASSERT_NE(w, nullptr);
  std::string small;
  while (small.size() < 400) small += "line " + std::to_string(small.size()) + "\n";
  small.resize(400);
  ASSERT_TRUE(w->Write(small).ok());
  auto all = w->ReadLastN(1000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, small);  // whole file, first line included

  std::string big = small;
  while (big.size() < 5000) big += "entry " + std::to_string(big.size()) + "\n";
  // Writes only the part after the first 400 bytes, since those are already in the file.
  ASSERT_TRUE(w->Write(big.substr(small.size())).ok());
  const std::string content = base::testing::ReadFileText(dir.path() / "tarnel.log");
  auto tail = w->ReadLastN(1000);
  ASSERT_TRUE(tail.ok());
  EXPECT_LE(tail->size(), 1000u);
  // The expected tail is worked out separately: the last 1000 bytes, less everything up to and
  // including their first line feed.
  const std::string window = content.substr(content.size() - 1000);
  EXPECT_EQ(*tail, window.substr(window.find('\n') + 1));
  // The tail must also be the very end of the file, with nothing missing after it.
  EXPECT_EQ(content.compare(content.size() - tail->size(), tail->size(), *tail), 0);

  // The path is opened anew on each call, so a removed file gives an error although the writer
  // still has it open.
  fs::remove(dir.path() / "tarnel.log");
  EXPECT_FALSE(w->ReadLastN(10).ok());
}

TEST(RotatingLog, CloseDropsLaterWrites) {
  TempDir dir;
  auto w = mustNew(dir.path(), 100, 5);
  ASSERT_TRUE(w->Write("kept\n").ok());
  ASSERT_TRUE(w->Close().ok());
  auto r = w->Write("dropped\n");
  ASSERT_TRUE(r.ok());
  // The full length of "dropped\n" is reported although nothing was written.
  EXPECT_EQ(*r, 8u);
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log"), "kept\n");
}

// An empty name and two zeros select the defaults, and the existing content is kept in front of
// the new record.
TEST(RotatingLog, NewAppliesDefaultsAndAppendsToAnExistingFile) {
  TempDir dir;
  writeFile(dir.path() / "tarnel.log", "earlier\n");
  auto w = New(dir.path().string(), "", 0, 0);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->CurrentPath(), (dir.path() / "tarnel.log").string());
  ASSERT_TRUE((*w)->Write("later\n").ok());
  EXPECT_EQ(base::testing::ReadFileText(dir.path() / "tarnel.log"), "earlier\nlater\n");
  EXPECT_EQ(fs::status(dir.path() / "tarnel.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(RotatingLog, NewSetsTheModeOnlyOfAFolderItMakes) {
  TempDir dir;
  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  // Owner-only, so a mode change by New to 0755 would show.
  fs::permissions(existing, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(New(existing.string(), "tarnel.log", 0, 0).ok());
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms::owner_all);

  // Made under a strict umask, the new folder still ends up 0755.
  const fs::path made = dir.path() / "made" / "logs";
  // This mask alone would leave the new folder at 0700. It is put back before the first assertion,
  // so a failing test does not pass it on to the others.
  const mode_t old_mask = ::umask(077);
  auto w = New(made.string(), "tarnel.log", 0, 0);
  ::umask(old_mask);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST(RotatingLog, NewFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  writeFile(dir.path() / "file", "x");
  // A regular file stands where a parent folder would be needed, so the folder cannot be made and
  // the error names that step.
  auto w = New((dir.path() / "file" / "logs").string(), "tarnel.log", 0, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("rotatinglog: create dir: ", 0), 0u) << w.error().message();

  // Here the folder can be used and only the later step fails: a folder cannot be opened for
  // writing. The prefix of the message tells the two apart.
  fs::create_directories(dir.path() / "d" / "tarnel.log");  // a folder where the file should be
  auto w2 = New((dir.path() / "d").string(), "tarnel.log", 0, 0);
  ASSERT_FALSE(w2.ok());
  EXPECT_EQ(w2.error().message().rfind("rotatinglog: open ", 0), 0u) << w2.error().message();
}

// Four threads log 100 records each while the small limit can force rotations in between. Fifty
// files of about 4 KiB leave room for some 200 KiB, enough for 400 short records without a purge,
// so every one must be found again.
TEST(RotatingLog, SinkKeepsRecordsWholeUnderConcurrentLogging) {
  TempDir dir;
  auto w = mustNew(dir.path(), 4096, 50);
  ASSERT_NE(w, nullptr);
  base::Logger logger(base::NewJSONHandler(tarnel::rotatinglog::Sink(w), std::make_shared<base::LevelVar>()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i) logger.Info("record", {{"component", "test"}, {"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w->Close().ok());
  size_t lines = 0;
  // Looks through the current and the rotated files alike. A record split between files or mixed
  // with another would break the check of the first and last character or the total.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::istringstream in(base::testing::ReadFileText(e.path()));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_EQ(line.front(), '{');
      EXPECT_EQ(line.back(), '}');
      EXPECT_NE(line.find("\"msg\":\"record\""), std::string::npos);
    }
  }
  EXPECT_EQ(lines, 400u);
}
