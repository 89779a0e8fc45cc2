/*
 * Runs a webdav Handler in memory and checks its answers down to status, headers, body and log.
 * Each fixture test fills a fakeFS with files, some told to fail or end early, then sends requests
 * through Do, which hands back what a RecordingWriter caught. Multistatus bodies are parsed back
 * into davResponse values, so the checks do not depend on the namespace prefixes the answer picks.
 * File reads are recorded in the fakeFS, which lets tests judge how content was fetched. Locks
 * live in one LockTable per test on a FakeClock, so requests within a test see each other's locks
 * and expiry needs no waiting.
 */
#include "pkg/api/webdav/webdav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <pugixml.hpp>

#include "pkg/api/webdav/internal.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"

namespace tarnel::api::webdav {
namespace {

// --- a snapshot file system in memory ---------------------------------------

struct fakeEntry {
  bool dir = false;
  std::string content;
  // Shared by entries that set no time of their own, so the literal Last-Modified strings in the
  // tests depend on it.
  base::Time mtime = base::Time::Date(2025, 4, 5, 6, 7, 8, 0);
  // Handed on as SizeKnown. Set it to false together with listedSize to model a listing whose size
  // may differ from the content.
  bool sizeKnown = true;
  int64_t listedSize = -1;  // what a listing says; -1: the content's length
  // Reads that touch a byte at or past this offset fail (-1: none).
  int64_t failFrom = -1;
  // The content ends here although the listing says more (-1: no cut).
  int64_t cutAt = -1;
};

// Paths are cleaned "/a/b" forms; every ReadAt is recorded.
class fakeFS : public platform::SnapshotFS {
 public:
  // The root goes straight into entries. Through add it would be listed as a child of itself with
  // an empty name.
  fakeFS() { entries["/"] = dirEntry(); }
  void Dir(const std::string& p) { add(p, dirEntry()); }
  static fakeEntry dirEntry() {
    fakeEntry e;
    e.dir = true;
    return e;
  }
  // Takes the faults and sizes from `e` but replaces its content. The parent folder is not created
  // or checked: without a Dir call for it, the file can be opened but its folder answers
  // ErrFSNotExist.
  void File(const std::string& p, std::string content, fakeEntry e = {}) {
    e.content = std::move(content);
    add(p, e);
  }

  // The size is that of the buffer offered, not of the bytes returned, so a test can see how much
  // was asked for at once.
  struct read {
    int64_t offset;
    size_t size;
  };
  std::vector<read> Reads() {
    std::lock_guard lk(mu);
    return reads;
  }

  // The lookup is an exact, case-sensitive match on the cleaned path, which is why "/DOCS" is not
  // found where "/docs" is.
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context&, std::string_view path) override {
    auto it = entries.find(clean(path));
    if (it == entries.end()) return base::Error(platform::ErrFSNotExist);
    return info(it->first, it->second);
  }
  // Lists children in the order they were added, not sorted. The tests index into the answer by
  // that order: "a.txt" comes before "Straße" although a byte-wise sort would put the capital S
  // first.
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context&, std::string_view path) override {
    std::string p = clean(path);
    auto it = entries.find(p);
    if (it == entries.end()) return base::Error(platform::ErrFSNotExist);
    if (!it->second.dir) return base::Error(platform::ErrFSInvalid);
    std::vector<platform::SnapshotFileInfo> out;
    for (const auto& name : order[p]) {
      // The root already ends in "/", so joining it like other folders would give "//name", which
      // is no key of entries.
      std::string child = p == "/" ? "/" + name : p + "/" + name;
      out.push_back(info(child, entries[child]));
    }
    return out;
  }
  // Defined below fakeFile, because making one needs the complete type.
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context&, std::string_view path) override;
  // Changes are refused here as well, so a request that got as far as the tree would still leave
  // it untouched.
  base::Status Mkdir(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status RemoveAll(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override {
    return platform::ErrFSPermission;
  }

  std::map<std::string, fakeEntry> entries;
  std::map<std::string, std::vector<std::string>> order;
  // Guards reads, which an open fakeFile appends to through its reference to the tree.
  std::mutex mu;
  std::vector<read> reads;

 private:
  // Adds a leading "/" and drops trailing ones: "docs/" becomes "/docs" and "" becomes "/". It
  // does not resolve "..", so such a path finds nothing unless the handler has resolved it first.
  static std::string clean(std::string_view p) {
    std::string s(p);
    if (s.empty() || s.front() != '/') s = "/" + s;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  // Expects a cleaned path. "/docs/a.txt" splits at 5 into parent "/docs" and name "a.txt";
  // "/top.dat" splits at 0, where the parent would be empty and "/" is used instead. Adding a path
  // twice replaces the entry but lists its name twice.
  void add(const std::string& p, const fakeEntry& e) {
    entries[p] = e;
    auto slash = p.rfind('/');
    order[slash == 0 ? "/" : p.substr(0, slash)].push_back(p.substr(slash + 1));
  }
  // A listedSize of 0 or more wins over the content's length, so the listing can disagree with
  // what reads give. cutAt has no influence here: a file of 64 bytes cut at 0 is still listed with
  // 64.
  static platform::SnapshotFileInfo info(const std::string& path, const fakeEntry& e) {
    platform::SnapshotFileInfo fi;
    fi.Name = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
    fi.IsDir = e.dir;
    fi.Size = e.dir ? 0 : (e.listedSize >= 0 ? e.listedSize : static_cast<int64_t>(e.content.size()));
    fi.SizeKnown = e.sizeKnown;
    fi.ModTime = e.mtime;
    return fi;
  }
};

// An open file with its own copy of the entry, so later edits of the tree do not reach it. It
// holds the tree by reference for recording reads, and the tree must therefore outlive it.
class fakeFile : public platform::SnapshotFile {
 public:
  fakeFile(fakeFS& fs, platform::SnapshotFileInfo fi, fakeEntry e) : fs(fs), fi(std::move(fi)), e(std::move(e)) {}
  platform::SnapshotFileInfo Stat() const override { return fi; }
  // Records the read first, so failed and empty reads count too. After that a configured failure
  // takes precedence over the end of the content.
  base::Result<size_t> ReadAt(const base::Context&, int64_t offset, std::span<uint8_t> buf) override {
    {
      std::lock_guard lk(fs.mu);
      fs.reads.push_back({offset, buf.size()});
    }
    // A read fails as a whole when its end passes failFrom, even if it starts before it. With
    // failFrom at 512000, a read of 262144 bytes at 262144 ends at 524288 and gives an error
    // instead of the bytes up to the limit.
    if (e.failFrom >= 0 && offset + static_cast<int64_t>(buf.size()) > e.failFrom) {
      return base::Error("read chunk 0123abcd: blob not found");
    }
    // With cutAt set, the content simply ends there: a read at or past it gives 0 bytes and no
    // error, and one across it comes back short. Cut at 307200, a read of 262144 bytes at 262144
    // gives 45056. cutAt must not exceed the content's length, since the copy below trusts it.
    int64_t len = e.cutAt >= 0 ? e.cutAt : static_cast<int64_t>(e.content.size());
    if (offset >= len) return size_t{0};
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(len - offset));
    std::memcpy(buf.data(), e.content.data() + offset, n);
    return n;
  }
  // Sequential reads fail, so content can be had only through ReadAt, where reads are recorded and
  // the configured faults apply.
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Error(platform::ErrFSInvalid); }
  // Whence 2 counts from the end and uses the real content length, whatever listedSize or cutAt
  // say: for ten bytes listed as 3, Seek(0, 2) gives 10. No position is kept, as ReadAt carries
  // its own offset.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence == 2) return static_cast<int64_t>(e.content.size()) + offset;
    return offset;
  }
  // Folders are listed through fakeFS::ReadDir; an open handle lists nothing.
  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int) override {
    return base::Error(platform::ErrFSInvalid);
  }
  base::Result<size_t> Write(std::span<const uint8_t>) override { return base::Error(platform::ErrFSPermission); }
  base::Status Close() override { return base::OkStatus(); }

  fakeFS& fs;
  platform::SnapshotFileInfo fi;
  fakeEntry e;
};

// Stat comes first so that a missing path returns its error before entries[...] could insert an
// empty entry for it. Folders open as well; the caller tells them apart by IsDir.
base::Result<std::shared_ptr<platform::SnapshotFile>> fakeFS::Open(const base::Context& ctx, std::string_view path) {
  auto fi = Stat(ctx, path);
  if (!fi.ok()) return fi.error();
  return std::shared_ptr<platform::SnapshotFile>(std::make_shared<fakeFile>(*this, *fi, entries[clean(path)]));
}

// --- fixture -------------------------------------------------------------

struct answer {
  int status = 0;
  std::string body;
  http::Header header;
};

// GoogleTest builds a new fixture for each test, so trees, locks and log entries do not carry over
// from one test to the next.
class WebDAVModuleTest : public ::testing::Test {
 protected:
  // The names are chosen for escaping: a space, "#" and "%" in one, two-byte UTF-8 letters in
  // others. "/top.dat" has 716800 bytes, enough to show whether a file is read in pieces.
  void SetUp() override {
    fs = std::make_shared<fakeFS>();
    fs->Dir("/docs");
    fs->File("/docs/a.txt", "hello world");
    fs->File("/docs/b c#%.bin", "xy");
    fs->Dir("/docs/Straße");
    fs->File("/docs/Straße/ü.txt", "umlaut");
    fs->File("/top.dat", std::string(700 << 10, 'q'));
    h.Prefix = "/webdav/tok";
    h.FileSystem = fs;
    // The table shares the fixture's clock, so advancing that clock is what makes a lock expire.
    h.Locks = std::make_shared<LockTable>(clock);
    // Keeps one string per logged failure, the method and then the message. Tests count these to
    // check that a failed request is reported once. The handler must not outlive the fixture,
    // whose `this` is captured.
    h.Logger = [this](const http::Request& r, const base::Error& err) {
      logged.push_back(r.method + " " + err.message());
    };
  }

  // Runs one request to its end and returns everything sent. Headers are applied with Set, so a
  // name given twice keeps its last value. The handler and its lock table persist between calls,
  // which the lock tests build on.
  answer Do(const std::string& method, const std::string& target, const std::string& body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::NewRequest(method, target, body);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::RecordingWriter w;
    h.ServeHTTP(w, r);
    return answer{w.status(), w.body(), w.sent_header()};
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeFS> fs;
  Handler h;
  std::vector<std::string> logged;
};

// The hrefs of a multistatus with the properties of each, by local name.
struct davResponse {
  std::string href;
  std::map<std::string, std::string> ok;  // 200 propstat: name -> text (or "collection")
  std::vector<std::string> missing;       // 404 propstat names
};
// Flattens a multistatus into one record per response, in document order. It uses EXPECT rather
// than ASSERT because GoogleTest's fatal checks need a function that returns void. A body that
// does not parse is reported and leads to an empty or partial result, so callers check the size
// before indexing.
std::vector<davResponse> parseMultistatus(const std::string& body) {
  std::vector<davResponse> out;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(body.c_str())) << body;
  // pugixml leaves prefixes in names, so "D:href" and "href" both have to come down to "href".
  auto local = [](const pugi::xml_node& n) {
    std::string s = n.name();
    auto c = s.find(':');
    return c == std::string::npos ? s : s.substr(c + 1);
  };
  EXPECT_EQ(local(doc.document_element()), "multistatus");
  for (auto resp : doc.document_element().children()) {
    davResponse d;
    for (auto c : resp.children()) {
      if (local(c) == "href") d.href = c.text().get();
      if (local(c) != "propstat") continue;
      std::string status;
      pugi::xml_node prop;
      // Status and prop are both collected before the properties are sorted into found and
      // missing, so the order of the two inside a propstat does not matter.
      for (auto p : c.children()) {
        if (local(p) == "status") status = p.text().get();
        if (local(p) == "prop") prop = p;
      }
      for (auto p : prop.children()) {
        if (status == "HTTP/1.1 200 OK") {
          // A property holding an element is recorded by that element's name, so a folder's
          // resourcetype reads "collection"; otherwise its text is taken, which is "" for an empty
          // one.
          d.ok[local(p)] =
              p.first_child() && p.first_child().type() == pugi::node_element ? local(p.first_child()) : p.text().get();
        } else {
          EXPECT_EQ(status, "HTTP/1.1 404 Not Found");
          d.missing.push_back(local(p));
        }
      }
    }
    out.push_back(d);
  }
  return out;
}

// --- PROPFIND ------------------------------------------------------------

TEST_F(WebDAVModuleTest, PropfindListsAFolderWithEncodedHrefs) {
  auto a = Do("PROPFIND", "/webdav/tok/docs/", "", {{"Depth", "1"}});
  ASSERT_EQ(a.status, 207) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "text/xml; charset=utf-8");
  auto rs = parseMultistatus(a.body);
  // The folder itself comes first, followed by its three direct children. "ü.txt" lies one level
  // deeper and must not appear.
  ASSERT_EQ(rs.size(), 4u) << a.body;
  EXPECT_EQ(rs[0].href, "/webdav/tok/docs/");
  EXPECT_EQ(rs[0].ok["resourcetype"], "collection");
  EXPECT_EQ(rs[1].href, "/webdav/tok/docs/a.txt");
  EXPECT_EQ(rs[1].ok["getcontentlength"], "11");
  EXPECT_EQ(rs[1].ok["getlastmodified"], "Sat, 05 Apr 2025 06:07:08 GMT");
  EXPECT_EQ(rs[1].ok["displayname"], "a.txt");
  EXPECT_FALSE(rs[1].ok["getetag"].empty());
  // A file has the property but with no value. The count comes before the operator[] below, which
  // would insert the name and hide its absence.
  EXPECT_EQ(rs[1].ok.count("resourcetype"), 1u);
  EXPECT_NE(rs[1].ok["resourcetype"], "collection");
  // Space, "#" and "%" would cut or change the path if sent raw.
  EXPECT_EQ(rs[2].href, "/webdav/tok/docs/b%20c%23%25.bin");
  EXPECT_EQ(rs[3].href, "/webdav/tok/docs/Stra%C3%9Fe/");
  EXPECT_EQ(rs[3].ok["resourcetype"], "collection");
  EXPECT_EQ(rs[3].ok.count("getcontentlength"), 0u);

  // An encoded href names the same entry again.
  auto again = Do("PROPFIND", "/webdav/tok/docs/Stra%C3%9Fe/", "", {{"Depth", "1"}});
  ASSERT_EQ(again.status, 207);
  auto inner = parseMultistatus(again.body);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[1].href, "/webdav/tok/docs/Stra%C3%9Fe/%C3%BC.txt");

  // Depth 0: the resource alone; the root is the prefix with a "/".
  auto root = parseMultistatus(Do("PROPFIND", "/webdav/tok", "", {{"Depth", "0"}}).body);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].href, "/webdav/tok/");
  EXPECT_TRUE(logged.empty());
}

// The request binds "DAV:" to the prefix "a" and another namespace to "z", so properties have to
// be matched by namespace and not by a customary prefix.
TEST_F(WebDAVModuleTest, PropfindOfNamedProperties) {
  const std::string body = R"(<?xml version="1.0"?><a:propfind xmlns:a="DAV:" xmlns:z="urn:x"><a:prop>)"
                           R"(<a:getcontentlength/><z:color/><a:quota-used-bytes/><a:getetag/></a:prop></a:propfind>)";
  auto file = parseMultistatus(Do("PROPFIND", "/webdav/tok/docs/a.txt", body, {{"Depth", "0"}}).body);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].ok.size(), 2u);
  EXPECT_EQ(file[0].ok["getcontentlength"], "11");
  EXPECT_EQ(file[0].missing, (std::vector<std::string>{"color", "quota-used-bytes"}));

  // A folder has no length: that name moves to the 404 propstat.
  auto dir = parseMultistatus(Do("PROPFIND", "/webdav/tok/docs", body, {{"Depth", "0"}}).body);
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_TRUE(dir[0].ok.empty());
  // All four requested names: besides the length and the two unknown ones, a folder has no ETag
  // either.
  EXPECT_EQ(dir[0].missing.size(), 4u);

  // propname: the names, without values.
  auto names = parseMultistatus(
      Do("PROPFIND", "/webdav/tok/docs/a.txt", R"(<propfind xmlns="DAV:"><propname/></propfind>)", {{"Depth", "0"}})
          .body);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].ok.count("getcontentlength"), 1u);
  EXPECT_EQ(names[0].ok["getcontentlength"], "");
  // A prefix bound to another namespace is not DAV:.
  auto other = Do("PROPFIND", "/webdav/tok/docs/a.txt",
                  R"(<D:propfind xmlns:D="urn:not-dav"><D:allprop/></D:propfind>)", {{"Depth", "0"}});
  EXPECT_EQ(other.status, 400);
}

// XML parsers turn a raw CR into LF and XML 1.0 forbids most control characters even as
// references. A CR must therefore be sent as a character reference to survive, while 0x01 and 0x1F
// come back as U+FFFD, the bytes EF BF BD.
TEST_F(WebDAVModuleTest, PropfindEscapesWhatNamesAndRequestsCarry) {
  fs->Dir("/odd");
  // name in the snapshot -> displayname a client reads back
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a&b<c>\"d'.txt", "a&b<c>\"d'.txt"},
      {"tab\there", "tab\there"},
      {"cr\rlf\nend", "cr\rlf\nend"},
      {"ctl\x01x\x1f", "ctl\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"]]>", "]]>"},
  };
  for (const auto& [name, shown] : names) fs->File("/odd/" + name, "z");
  auto a = Do("PROPFIND", "/webdav/tok/odd/", "", {{"Depth", "1"}});
  ASSERT_EQ(a.status, 207);
  std::map<std::string, std::string> byHref;
  for (auto r : parseMultistatus(a.body)) byHref[r.href] = r.ok["displayname"];
  // One more than the files, for the folder itself. Two names encoded to the same href would
  // collapse in the map and make the count fall short.
  ASSERT_EQ(byHref.size(), names.size() + 1) << a.body;
  for (const auto& [name, shown] : names) {
    const std::string href = "/webdav/tok/odd/" + EscapePath(name);
    ASSERT_EQ(byHref.count(href), 1u) << href;
    EXPECT_EQ(byHref[href], shown) << href;
  }

  // Unknown properties come back in their own namespaces, the URI escaped.
  const std::string body = R"(<propfind xmlns="DAV:"><prop><getetag/><x xmlns=""/>)"
                           R"(<q:y xmlns:q="urn:a&amp;b&quot;c"/><nope/></prop></propfind>)";
  auto named = Do("PROPFIND", "/webdav/tok/docs/a.txt", body, {{"Depth", "0"}});
  ASSERT_EQ(named.status, 207);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(named.body.c_str())) << named.body;
  std::vector<std::pair<std::string, std::string>> missing;  // name, its namespace
  // Takes the property elements of each propstat whose text contains 404. Matching on local-name()
  // keeps the query independent of prefixes.
  for (auto n : doc.select_nodes("//*[local-name()='propstat'][contains(., '404')]/*[local-name()='prop']/*")) {
    const std::string qname = n.node().name();
    auto colon = qname.find(':');
    // pugixml does not resolve namespaces, so the declaration is read from the property element
    // itself. The prefix "D" is taken as "DAV:" without looking, which means other prefixes must
    // be declared on the element that uses them.
    std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + qname.substr(0, colon);
    std::string ns =
        colon != std::string::npos && qname.substr(0, colon) == "D" ? "DAV:" : n.node().attribute(attr.c_str()).value();
    missing.emplace_back(colon == std::string::npos ? qname : qname.substr(colon + 1), ns);
  }
  EXPECT_EQ(missing,
            (std::vector<std::pair<std::string, std::string>>{{"x", ""}, {"y", "urn:a&b\"c"}, {"nope", "DAV:"}}))
      << named.body;
  auto ok = parseMultistatus(named.body);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].ok.size(), 1u);
  EXPECT_FALSE(ok[0].ok["getetag"].empty());
}

TEST_F(WebDAVModuleTest, PropfindOfALargeFolderIsOneWholeAnswerInOrder) {
  // Several times the size at which the answer is sent in pieces.
  fs->Dir("/many");
  for (int i = 0; i < 3000; ++i) fs->File(base::Format("/many/f%05d.txt", i), "x");
  auto a = Do("PROPFIND", "/webdav/tok/many/", "", {{"Depth", "1"}});
  ASSERT_EQ(a.status, 207);
  // Above 196608 bytes, which makes sure the answer really is large enough to test sending in
  // pieces.
  EXPECT_GT(a.body.size(), size_t{3} << 16);
  auto rs = parseMultistatus(a.body);
  ASSERT_EQ(rs.size(), 3001u);
  EXPECT_EQ(rs[0].href, "/webdav/tok/many/");
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(rs[i + 1].href, base::Format("/webdav/tok/many/f%05d.txt", i));
    ASSERT_EQ(rs[i + 1].ok["getcontentlength"], "1");
  }
}

TEST(WebDAVValidators, HTTPDateMatchesTheLayoutForEveryYear) {
  const base::Time times[] = {
      base::Time(),
      base::Time::Date(1, 1, 1, 0, 0, 0, 0),
      base::Time::Date(1969, 12, 31, 23, 59, 59, 999999999),
      base::Time::FromUnix(0),
      base::Time::Date(2024, 2, 29, 12, 30, 5, 0, 3600),  // an offset is written as GMT
      base::Time::Date(2025, 4, 5, 6, 7, 8, 0),
      base::Time::Date(9999, 12, 31, 23, 59, 59, 0),
      base::Time::Date(10000, 1, 1, 0, 0, 0, 0),
      base::Time::Date(-1, 6, 1, 0, 0, 0, 0),
  };
  // Time::Format with the full layout serves as the reference for the separate httpDate. The
  // inputs cover the zero time, a fraction just before 1970, a leap day with an offset, and years
  // that do not fit four digits.
  for (const auto& t : times) {
    EXPECT_EQ(detail::httpDate(t), t.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT")) << t.String();
  }
  // A fixed string, so an error common to both formatters would still show: 12:30:05 at an offset
  // of 3600 seconds is 11:30:05 GMT.
  EXPECT_EQ(detail::httpDate(base::Time::Date(2024, 2, 29, 12, 30, 5, 0, 3600)), "Thu, 29 Feb 2024 11:30:05 GMT");
}

TEST(WebDAVValidators, ETagIsTheHexOfTimeAndSize) {
  const std::pair<base::Time, int64_t> cases[] = {
      {base::Time::FromUnix(0), 0},
      {base::Time::Date(2025, 4, 5, 6, 7, 8, 123), 11},
      {base::Time::Date(1960, 1, 1, 0, 0, 0, 0), 1},  // before 1970: a negative count
      {base::Time::FromUnixNano(INT64_MAX), INT64_MAX},
      {base::Time::FromUnixNano(-1), -1},
  };
  for (const auto& [t, size] : cases) {
    platform::SnapshotFileInfo fi;
    fi.ModTime = t;
    fi.Size = size;
    // The tag is the nanosecond count and the size in hex with nothing between them, inside double
    // quotes. The inputs include negative counts and the largest 64-bit values, where hand-written
    // hex code is most likely to differ from Format.
    EXPECT_EQ(detail::etagFor(fi), base::Format("\"%x%x\"", t.UnixNano(), size)) << t.String() << " " << size;
  }
  platform::SnapshotFileInfo fi;
  fi.ModTime = base::Time::FromUnixNano(0x1234);
  fi.Size = 0xab;
  EXPECT_EQ(detail::etagFor(fi), "\"1234ab\"");
}

TEST_F(WebDAVModuleTest, PropfindRefusals) {
  struct Case {
    std::string name, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"infinite depth", "/webdav/tok/", "", {{"Depth", "infinity"}}, 403},
      {"no depth means infinity", "/webdav/tok/", "", {}, 403},
      {"depth 2", "/webdav/tok/", "", {{"Depth", "2"}}, 400},
      {"not XML", "/webdav/tok/", "<propfind", {{"Depth", "0"}}, 400},
      {"not a propfind", "/webdav/tok/", R"(<lockinfo xmlns="DAV:"/>)", {{"Depth", "0"}}, 400},
      {"empty propfind", "/webdav/tok/", R"(<propfind xmlns="DAV:"/>)", {{"Depth", "0"}}, 400},
      {"body over 1 MiB", "/webdav/tok/", std::string((1 << 20) + 1, ' '), {{"Depth", "0"}}, 413},
      {"missing name", "/webdav/tok/docs/nope.txt", "", {{"Depth", "0"}}, 404},
      {"case differs", "/webdav/tok/DOCS", "", {{"Depth", "0"}}, 404},
      {"outside the prefix", "/webdav/other/", "", {{"Depth", "0"}}, 404},
      {"prefix is not a path element", "/webdav/tokx/", "", {{"Depth", "0"}}, 404},
  };
  for (const auto& c : cases) {
    // The log grows across requests, so it is emptied for each case to count that case's entry
    // alone.
    logged.clear();
    auto a = Do("PROPFIND", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(logged.size(), 1u) << c.name;
    if (c.status == 403) {
      EXPECT_NE(a.body.find("propfind-finite-depth"), std::string::npos) << c.name;
    }
  }
  // A body without a declared length is cut at the limit too.
  auto r = http::NewRequest("PROPFIND", "/webdav/tok/", std::string((1 << 20) + 10, ' '));
  // With the length undeclared, the handler cannot refuse by Content-Length and has to notice the
  // excess while reading.
  r.content_length = -1;
  r.header.Set("Depth", "0");
  http::RecordingWriter w;
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 413);
}

TEST_F(WebDAVModuleTest, DotDotCannotLeaveTheRoot) {
  // "%2e%2e" decodes to ".." after the router has seen the path.
  auto a = Do("PROPFIND", "/webdav/tok/docs/%2e%2e/%2e%2e/%2e%2e", "", {{"Depth", "0"}});
  // Three steps up from "/docs" would pass the root but must stop at it. The fake tree knows no
  // "..", so a 207 shows that the handler resolved the path before asking for it.
  ASSERT_EQ(a.status, 207);
  EXPECT_EQ(parseMultistatus(a.body)[0].href, "/webdav/tok/");
}

// --- GET and HEAD ----------------------------------------------------------

TEST_F(WebDAVModuleTest, GetStreamsTheContentWithValidators) {
  auto a = Do("GET", "/webdav/tok/top.dat");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, fs->entries["/top.dat"].content);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(700 << 10));
  EXPECT_EQ(a.header.Get("Last-Modified"), "Sat, 05 Apr 2025 06:07:08 GMT");
  EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(a.header.Get("ETag").empty());
  // Read in pieces, never the whole file at once.
  size_t biggest = 0;
  for (const auto& r : fs->Reads()) biggest = std::max(biggest, r.size);
  EXPECT_LT(biggest, size_t{700 << 10});
  EXPECT_GT(fs->Reads().size(), 1u);

  // The validator differs when the content's time or size does.
  auto b = Do("GET", "/webdav/tok/docs/a.txt");
  // Both files have the same modification time, so the sizes 716800 and 11 alone make the tags
  // differ.
  EXPECT_NE(a.header.Get("ETag"), b.header.Get("ETag"));
  EXPECT_EQ(b.body, "hello world");

  // Forgets the reads of the GETs above, so that the check for an empty list speaks for HEAD
  // alone.
  fs->reads.clear();
  auto head = Do("HEAD", "/webdav/tok/top.dat");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(700 << 10));
  EXPECT_EQ(head.header.Get("ETag"), a.header.Get("ETag"));
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(fs->Reads().empty()) << "HEAD fetched content";

  auto dir = Do("GET", "/webdav/tok/docs/");
  EXPECT_EQ(dir.status, 405);
  EXPECT_EQ(Do("GET", "/webdav/tok/docs/zz").status, 404);
}

TEST_F(WebDAVModuleTest, OneRange) {
  const std::string content = fs->entries["/top.dat"].content;
  const int64_t size = static_cast<int64_t>(content.size());
  fs->File("/digits", "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=3-5", 206, "345", "bytes 3-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      // Served whole: several ranges, another unit, nonsense.
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
      {"bytes=a-b", 200, "0123456789", ""},
  };
  // A suffix longer than the file is cut to the whole file ("bytes=-20" gives 0-9), and an end
  // past the last byte is cut to 9. A range starting at 10, or a suffix of zero bytes, selects
  // nothing and gives 416.
  for (const auto& c : cases) {
    auto a = Do("GET", "/webdav/tok/digits", "", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    // A 416 carries error text rather than content, so its body is not compared.
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body) << c.range;
    }
    EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }

  // A range deep inside a large file reads only bytes inside it.
  fs->reads.clear();
  const int64_t from = 600 << 10;
  auto a = Do("GET", "/webdav/tok/top.dat", "",
              {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 9)}});
  ASSERT_EQ(a.status, 206);
  EXPECT_EQ(a.body, content.substr(static_cast<size_t>(from), 10));
  EXPECT_EQ(a.header.Get("Content-Range"),
            "bytes " + std::to_string(from) + "-" + std::to_string(from + 9) + "/" + std::to_string(size));
  // The end of the buffer counts, not only the bytes returned: each read must lie within 614400 to
  // 614410, so a full-sized buffer at the right offset would fail here.
  for (const auto& r : fs->Reads()) {
    EXPECT_GE(r.offset, from);
    EXPECT_LE(r.offset + static_cast<int64_t>(r.size), from + 10);
  }
}

// Covers two kinds of loss, each at the start and further in: failFrom makes a read return an
// error, while cutAt makes the content end early without one. The second kind can be noticed only
// by comparing the bytes received with the size announced.
TEST_F(WebDAVModuleTest, UnreadableContentIsNeverServedAsComplete) {
  fakeEntry lostFirst;
  lostFirst.failFrom = 0;
  fs->File("/lost", std::string(1000, 'x'), lostFirst);
  fakeEntry lostLater;
  lostLater.failFrom = 500 << 10;
  fs->File("/lost-later", std::string(700 << 10, 'y'), lostLater);
  fakeEntry shorter;
  shorter.cutAt = 0;
  fs->File("/shorter", std::string(64, 'z'), shorter);
  fakeEntry shorterLater;
  shorterLater.cutAt = 300 << 10;
  fs->File("/shorter-later", std::string(700 << 10, 'w'), shorterLater);

  // Before the first byte: 500, logged.
  for (const char* p : {"/webdav/tok/lost", "/webdav/tok/shorter"}) {
    logged.clear();
    auto a = Do("GET", p);
    EXPECT_EQ(a.status, 500) << p;
    // The length of the file must be gone from the headers, as the body is now the short error
    // text.
    EXPECT_EQ(a.header.Get("Content-Length"), "") << p;
    EXPECT_EQ(a.body, "Internal Server Error\n") << p;
    ASSERT_EQ(logged.size(), 1u) << p;
  }
  // The log was emptied at the start of each round, so the entry left belongs to "/shorter".
  EXPECT_NE(logged[0].find("content ends at byte 0"), std::string::npos) << logged[0];

  // After it: the body stays short of the Content-Length it announced (the
  // server then ends the connection), and the failure is logged.
  for (const char* p : {"/webdav/tok/lost-later", "/webdav/tok/shorter-later"}) {
    logged.clear();
    auto a = Do("GET", p);
    // The status and length went out with the first bytes and cannot be taken back, so only the
    // short body tells the client of the failure.
    EXPECT_EQ(a.status, 200) << p;
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(700 << 10)) << p;
    EXPECT_LT(a.body.size(), size_t{700 << 10}) << p;
    EXPECT_EQ(logged.size(), 1u) << p;
  }
}

// The listing says 3 bytes and marks the size as uncertain, while the file holds 10. Trusting the
// listing would announce 3 and cut the body; the true length comes from seeking to the end.
TEST_F(WebDAVModuleTest, ContentLengthIsTheContentsWhenTheListingMayDiffer) {
  fakeEntry e;
  e.sizeKnown = false;
  e.listedSize = 3;
  fs->File("/grown", "0123456789", e);
  auto a = Do("GET", "/webdav/tok/grown");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Length"), "10");
  EXPECT_EQ(a.body, "0123456789");
}

// --- changes, OPTIONS, other methods --------------------------------------

TEST_F(WebDAVModuleTest, ChangesAreRefused) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"PUT", "/webdav/tok/docs/a.txt", {}, 403},
      {"PUT", "/webdav/tok/docs/new.txt", {}, 403},
      {"DELETE", "/webdav/tok/docs/a.txt", {}, 403},
      {"MKCOL", "/webdav/tok/newdir", {}, 403},
      {"COPY", "/webdav/tok/docs/a.txt", {{"Destination", "/webdav/tok/copy.txt"}}, 403},
      {"MOVE", "/webdav/tok/docs/a.txt", {{"Destination", "/webdav/tok/moved.txt"}}, 403},
      {"PROPPATCH", "/webdav/tok/docs/a.txt", {}, 403},
      {"POST", "/webdav/tok/docs/a.txt", {}, 405},
      {"BREW", "/webdav/tok/docs/a.txt", {}, 405},
  };
  // The cases cover existing and new targets, and COPY and MOVE name destinations inside the
  // prefix, so a refusal cannot be put down to a bad destination. Methods the server does not know
  // get 405 rather than 403.
  for (const auto& c : cases) {
    logged.clear();
    auto a = Do(c.method, c.target, "data", c.headers);
    EXPECT_EQ(a.status, c.status) << c.method;
    EXPECT_EQ(logged.size(), 1u) << c.method;
  }
  // Nothing changed.
  EXPECT_EQ(Do("GET", "/webdav/tok/docs/a.txt").body, "hello world");
  EXPECT_EQ(Do("PROPFIND", "/webdav/tok/newdir", "", {{"Depth", "0"}}).status, 404);
}

TEST_F(WebDAVModuleTest, OptionsAnnouncesClassTwo) {
  struct Case {
    std::string target, allow;
  } cases[] = {
      {"/webdav/tok/docs/a.txt", "OPTIONS, LOCK, UNLOCK, PROPFIND, GET, HEAD"},
      {"/webdav/tok/docs/", "OPTIONS, LOCK, UNLOCK, PROPFIND"},
      {"/webdav/tok/missing", "OPTIONS"},
  };
  // Allow depends on what the path names: a file adds GET and HEAD, a folder does not, and a
  // missing name still gets 200 but offers OPTIONS alone.
  for (const auto& c : cases) {
    auto a = Do("OPTIONS", c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.header.Get("DAV"), "1, 2") << c.target;
    EXPECT_EQ(a.header.Get("Allow"), c.allow) << c.target;
  }
}

// --- locks ----------------------------------------------------------------

const std::string kExclusive =
    R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
    R"(<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:me@example.com</D:href></D:owner></D:lockinfo>)";
// Uses a default namespace and no owner, unlike the prefixed document above, so both ways of
// writing the request are parsed.
const std::string kShared =
    R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype></lockinfo>)";

// Strips the angle brackets around the header's token, "<t>" giving "t". An absent or too short
// header gives "", which also keeps the subtraction from wrapping around.
std::string lockToken(const answer& a) {
  std::string t(a.header.Get("Lock-Token"));
  return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

TEST_F(WebDAVModuleTest, LockAndUnlock) {
  // No Depth header is sent, so the lock has infinite depth; the conflict on a.txt below depends
  // on that.
  auto lock = Do("LOCK", "/webdav/tok/docs", kExclusive, {{"Timeout", "Second-600"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string token = lockToken(lock);
  EXPECT_EQ(token.rfind("opaquelocktoken:", 0), 0u);
  EXPECT_NE(lock.body.find("mailto:me@example.com"), std::string::npos);
  EXPECT_NE(lock.body.find("Second-600"), std::string::npos);
  EXPECT_NE(lock.body.find("/webdav/tok/docs/"), std::string::npos);

  // The folder's lock reaches its files; a depth-0 lock of a sibling does
  // not conflict.
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs/a.txt", kExclusive).status, 423);
  // A shared lock is refused too, because the one already held is exclusive.
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs", kShared).status, 423);
  EXPECT_EQ(Do("LOCK", "/webdav/tok/top.dat", kExclusive, {{"Depth", "0"}}).status, 200);
  // Nor does the root's depth-0 lock reach below it.
  auto rootLock = Do("LOCK", "/webdav/tok/", kShared, {{"Depth", "0"}});
  // Exclusive locks are held on "/docs" and "/top.dat" by now. An infinite root lock would cover
  // both and conflict, but one of depth 0 covers neither.
  EXPECT_EQ(rootLock.status, 200);

  // The lock shows in the file's lockdiscovery.
  auto props = Do("PROPFIND", "/webdav/tok/docs/a.txt", "", {{"Depth", "0"}});
  EXPECT_NE(props.body.find(token), std::string::npos);

  // Refresh through the If header.
  auto refresh = Do("LOCK", "/webdav/tok/docs", "", {{"If", "(<" + token + ">)"}, {"Timeout", "Second-60"}});
  // A LOCK with an empty body is a refresh: it names its lock in the If header, keeps the token
  // and takes the new timeout.
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("Second-60"), std::string::npos);
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs", "", {{"If", "(<opaquelocktoken:unknown>)"}}).status, 412);

  // UNLOCK must name a lock that covers the resource.
  EXPECT_EQ(Do("UNLOCK", "/webdav/tok/top.dat", "", {{"Lock-Token", "<" + token + ">"}}).status, 409);
  // The steps depend on their order. The 409 above left the lock in place; here the folder's lock
  // is released through a file it covers; naming the same token again then finds nothing, and the
  // file can be locked on its own.
  EXPECT_EQ(Do("UNLOCK", "/webdav/tok/docs/a.txt", "", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(Do("UNLOCK", "/webdav/tok/docs", "", {{"Lock-Token", "<" + token + ">"}}).status, 409);
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs/a.txt", kExclusive).status, 200);
}

TEST_F(WebDAVModuleTest, LocksExpireAndBadLockRequests) {
  ASSERT_EQ(Do("LOCK", "/webdav/tok/docs", kExclusive, {{"Timeout", "Second-30"}}).status, 200);
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs", kExclusive).status, 423);
  // One second beyond the 30 asked for. The next LOCK succeeds only because the expired lock is
  // dropped when the table meets it.
  clock->Advance(std::chrono::seconds(31));
  EXPECT_EQ(Do("LOCK", "/webdav/tok/docs", kExclusive).status, 200);

  struct Case {
    std::string name, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"unmapped name", "/webdav/tok/new.txt", kExclusive, {}, 403},
      {"depth 1", "/webdav/tok/top.dat", kExclusive, {{"Depth", "1"}}, 400},
      {"bad timeout", "/webdav/tok/top.dat", kExclusive, {{"Timeout", "Minute-5"}}, 400},
      {"no lock type",
       "/webdav/tok/top.dat",
       R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope></lockinfo>)",
       {},
       400},
      {"refresh without token", "/webdav/tok/top.dat", "", {}, 400},
      {"body over 1 MiB", "/webdav/tok/top.dat", std::string((1 << 20) + 1, ' '), {}, 413},
      {"unlock without token", "/webdav/tok/top.dat", "", {}, 400},
  };
  // The lock on "/docs" is still held, so the cases use paths it does not cover and cannot run
  // into a 423.
  for (const auto& c : cases) {
    // The method follows from the case's name: names starting with "unlock" send UNLOCK, others
    // LOCK. Renaming a case can therefore change what it tests.
    auto a = Do(c.name.rfind("unlock", 0) == 0 ? "UNLOCK" : "LOCK", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace tarnel::api::webdav
