/*
 * Checks the archive writer from two sides: real unzip tools read back archives written to
 * temporary files, and in-memory sinks let the tests inspect header bytes and error results
 * directly. The file-based tests write inside an inner scope, so the stream is closed and its data
 * flushed before a tool opens the path. Empty, nested, non-ASCII and very numerous entries are
 * covered, along with wrong call orders and a failing sink.
 */
#include "pkg/api/zipstream/zipstream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::api::zipstream {
namespace {

using testing::Names;
using testing::RunShell;

// Each char goes through uint8_t first, since a signed char of 0x80 or more would smear ones over
// the high byte. The bytes 50 4b give 0x4b50; at + 1 must lie within s.
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16); }

// 0xCBF43926 is the standard check value of this CRC for the digits 1 to 9.
TEST(ZipStreamCrc, KnownValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  // Continued in two parts gives the same value.
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
}

// One archive to build: the folders are added first, then the files, and the expected listing
// relies on that order.
struct ArchiveCase {
  const char* name;
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> files;
};

// Archives of every shape are accepted by unzip, list their entries in the
// order written and give back each file's bytes.
TEST(ZipStreamWriter, UnzipReadsArchivesBack) {
  // The folders come with and without a trailing slash, and the 70000-byte file needs more than
  // one read of RunShell's 4096-byte buffer.
  const std::vector<ArchiveCase> cases = {
      {"empty", {}, {}},
      {"folders only", {"a", "a/b/"}, {}},
      {"files and folders",
       {"docs", "docs/sub"},
       {{"docs/a.txt", "hello"}, {"docs/empty", ""}, {"docs/sub/b.bin", std::string(70000, '\x7f')}}},
      {"utf-8 names", {"fotos"}, {{"fotos/\xc3\xa9t\xc3\xa9.jpg", "x"}}},
  };
  base::testing::TempDir dir("zipstream");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path serves each case; trunc discards the previous archive.
    const std::string path = (dir.path() / "t.zip").string();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      Writer zw(testing::FileSink(out));
      for (const auto& d : c.dirs) ASSERT_TRUE(zw.AddDir(d).ok());
      for (const auto& [n, data] : c.files) ASSERT_TRUE(zw.AddFile(n, data).ok());
      ASSERT_TRUE(zw.Close().ok());
    }
    auto t = RunShell("unzip -tqq '" + path + "'");
    if (c.dirs.empty() && c.files.empty()) {
      // unzip warns that an empty archive is empty, but the end record
      // must still be the 22 bytes of an empty ZIP.
      std::string s = base::testing::ReadFileText(path);
      ASSERT_EQ(s.size(), 22u);
      EXPECT_EQ(le32(s, 0), 0x06054b50u);
      continue;
    }
    EXPECT_EQ(t.status, 0) << t.out;
    std::vector<std::string> want;
    // Mirrors AddDir, which appends the slash only where it is absent: "a" is listed as "a/",
    // "a/b/" stays.
    for (const auto& d : c.dirs) want.push_back(d.back() == '/' ? d : d + "/");
    for (const auto& f : c.files) want.push_back(f.first);
    EXPECT_EQ(Names(path), want);
    for (const auto& [n, data] : c.files) {
      // RunShell merges standard error into the output, so a warning from unzip would also break
      // this comparison.
      auto p = RunShell("unzip -p '" + path + "' '" + n + "'");
      EXPECT_EQ(p.out, data) << n;
    }
  }
}

// The local header carries what a streaming reader needs: stored, no data
// descriptor, the UTF-8 flag, DOS time 0, the CRC and both sizes.
TEST(ZipStreamWriter, LocalHeaderCarriesCrcAndSizes) {
  std::string out;
  Writer zw([&out](std::string_view b) {
    out.append(b);
    return base::OkStatus();
  });
  ASSERT_TRUE(zw.AddFile("a.txt", "123456789").ok());
  ASSERT_TRUE(zw.Close().ok());
  // The fixed part of a local header is 30 bytes, so the offsets below stay in range. With no
  // mtime and a small size there is no extra field: the 5-byte name starts at 30 and the content
  // at 35.
  ASSERT_GE(out.size(), 30u);
  EXPECT_EQ(le32(out, 0), 0x04034b50u);
  EXPECT_EQ(le16(out, 6), 0x0800) << "flags: UTF-8 only, no data descriptor";
  EXPECT_EQ(le16(out, 8), 0) << "stored";
  EXPECT_EQ(le16(out, 10), 0) << "time";
  EXPECT_EQ(le16(out, 12), 0) << "date";
  EXPECT_EQ(le32(out, 14), 0xCBF43926u);
  EXPECT_EQ(le32(out, 18), 9u);
  EXPECT_EQ(le32(out, 22), 9u);
  EXPECT_EQ(out.substr(30, 5), "a.txt");
  EXPECT_EQ(out.substr(35, 9), "123456789");
}

// More than 65,535 entries need the ZIP64 end records.
TEST(ZipStreamWriter, MoreThan65535EntriesUseZip64End) {
  base::testing::TempDir dir("zipstream");
  const std::string path = (dir.path() / "many.zip").string();
  // With the folder this makes 70001 entries, past the 16-bit count of the classic end record; a
  // reader that trusted that field alone would not see them all.
  constexpr int kFiles = 70000;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Writer zw(testing::FileSink(out));
    ASSERT_TRUE(zw.AddDir("d").ok());
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(zw.AddFile("d/f" + std::to_string(i), std::to_string(i)).ok());
    ASSERT_TRUE(zw.Close().ok());
    EXPECT_EQ(zw.entries(), static_cast<size_t>(kFiles + 1));
  }
  auto t = RunShell("unzip -tqq '" + path + "'");
  EXPECT_EQ(t.status, 0) << t.out.substr(0, 2000);
  auto names = Names(path);
  ASSERT_EQ(names.size(), static_cast<size_t>(kFiles + 1));
  EXPECT_EQ(names.front(), "d/");
  EXPECT_EQ(names.back(), "d/f69999");
  EXPECT_EQ(RunShell("unzip -p '" + path + "' d/f69999").out, "69999");
}

TEST(ZipStreamWriter, MisuseAndSinkFailuresAreErrors) {
  std::string out;
  auto sink = [&out](std::string_view b) {
    out.append(b);
    return base::OkStatus();
  };
  {
    Writer zw(sink);
    ASSERT_TRUE(zw.BeginFile("a", 4, Crc32("abcd")).ok());
    ASSERT_TRUE(zw.Write("ab").ok());
    // After "ab" two bytes are owed, so three are refused whole and the debt stays at two. That is
    // why both calls below fail as well.
    EXPECT_FALSE(zw.Write("cde").ok()) << "more than the announced size";
    EXPECT_FALSE(zw.Close().ok()) << "two bytes still owed";
    EXPECT_FALSE(zw.AddFile("b", "x").ok()) << "the open entry is short";
  }
  {
    Writer zw(sink);
    EXPECT_FALSE(zw.AddFile("", "x").ok());
    // The explicit length keeps the NUL in the name; built from the literal alone, the string
    // would end after "a".
    EXPECT_FALSE(zw.AddFile(std::string("a\0b", 3), "x").ok());
    EXPECT_FALSE(zw.AddFile("dir/", "x").ok());
    // The refused adds above must not have left an entry open.
    EXPECT_FALSE(zw.Write("x").ok()) << "no entry open";
  }
  {
    int calls = 0;
    Writer zw([&calls](std::string_view) {
      ++calls;
      return base::Status(base::Error("client gone"));
    });
    EXPECT_FALSE(zw.AddFile("a", "x").ok());
    // The first AddFile already failed on its header, so the count is taken there and the later
    // calls must leave it unchanged.
    const int after = calls;
    EXPECT_FALSE(zw.AddFile("b", "y").ok());
    EXPECT_FALSE(zw.Close().ok());
    EXPECT_EQ(calls, after) << "nothing more is sent after the sink failed";
  }
}

}  // namespace
}  // namespace tarnel::api::zipstream
