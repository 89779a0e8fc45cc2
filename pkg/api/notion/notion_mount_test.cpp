// The Notion mount's file tree and its size and content layer, over a small
// live export written by the test.
#include "pkg/api/notion/notion_mount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/api/notionrender/render.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using notion::NotionItemExport;

std::string nmtID(char c, int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), c) + s;
}

NotionItemExport nmtItem(const std::string& id, const std::string& title, const std::string& parent = "",
                         const std::string& type = "page", const std::string& parentType = "") {
  NotionItemExport it;
  it.ID = id;
  it.Title = title;
  it.ObjectType = type;
  it.ParentID = parent;
  it.ParentType = parent.empty() ? "workspace" : (parentType.empty() ? "page_id" : parentType);
  it.LastEditedTime = base::Time::FromUnix(1700000000);
  return it;
}

Json nmtParagraph(const std::string& id, const std::string& text) {
  Json rt = Json::array({{{"type", "text"}, {"text", {{"content", text}, {"link", nullptr}}}, {"plain_text", text}}});
  return {{"object", "block"}, {"id", id}, {"type", "paragraph"}, {"paragraph", {{"rich_text", rt}}}};
}

// A live export of one Notion source: item list, item cache and page files
// where the sync puts them.
class nmtWorkspace {
 public:
  nmtWorkspace() { fs::create_directories(live()); }
  fs::path live() const { return dir.path() / "virtual" / "7"; }

  void Add(const NotionItemExport& it, const std::string& text = "") {
    items.push_back(it);
    texts[it.ID] = text;
  }
  // Writes every page file (its first candidate) and the item lists.
  void Write() {
    notionItemIndex index(items);
    for (const auto& it : items) {
      auto c = index.Candidates(it.ID);
      ASSERT_TRUE(c.ok()) << c.error().message();
      notion::NotionPageDataExport p;
      p.Item = it;
      if (!texts[it.ID].empty()) p.Blocks.push_back(nmtParagraph("b-" + it.ID, texts[it.ID]));
      if (it.IsDatabase()) p.Schema = Json::object();
      fs::path f = live() / (*c)[0];
      fs::create_directories(f.parent_path());
      std::ofstream(f) << base::JsonEncode(notion::ToJson(p));
    }
    std::ofstream(live() / ".notion-items.json") << base::JsonEncode(notion::ToJson(items));
    std::ofstream(dir.path() / "notion-items-7.json") << base::JsonEncode(notion::ToJson(items));
  }
  std::shared_ptr<notionMountFS> Tree(const std::string& format = "markdown", const std::string& scope = "",
                                      std::map<std::string, std::string> titles = {}) {
    notionMountFS::Params p;
    p.sourceID = 7;
    p.format = format;
    p.scopePath = scope;
    p.items = items;
    p.titleMap = std::move(titles);
    p.dataDir = dir.path().string();
    auto t = std::make_shared<notionMountFS>(std::move(p));
    t->buildTree();
    return t;
  }

  base::testing::TempDir dir{"tarnel-notionmount"};
  std::vector<NotionItemExport> items;
  std::map<std::string, std::string> texts;
};

std::string nmtReadAll(platform::SnapshotFile& f) {
  std::string out;
  uint8_t buf[7];  // small, so that reads come in many pieces
  for (;;) {
    auto n = f.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(base::Is(n.error(), platform::ErrFSEOF)) << n.error().message();
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

std::string nmtOpenText(platform::SnapshotFS& fs, const std::string& path) {
  auto f = fs.Open(base::Context::Background(), path);
  EXPECT_TRUE(f.ok()) << path << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? nmtReadAll(**f) : "";
}

std::set<std::string> nmtAllFiles(const notionMountFS& t) {
  auto v = t.filePaths();
  return {v.begin(), v.end()};
}

const std::string P = nmtID('a', 1), C = nmtID('a', 2), T = nmtID('b', 3), R = nmtID('c', 4), Q = nmtID('d', 5),
                  X = nmtID('e', 6), Y = nmtID('e', 7), U = nmtID('f', 8), V = nmtID('f', 9);

// The naming table: pages beside their children's folder, a database in a
// folder of its own with its rows, a second "Plan" by its id, items under
// parents outside the list by fetched title or by id.
class NotionMountTree : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Add(nmtItem(P, "Plan"), "plan text");
    w.Add(nmtItem(C, "Child", P), "child text");
    w.Add(nmtItem(T, "Tasks", "", "database"));
    w.Add(nmtItem(R, "Fix", T, "page", "database_id"), "fix text");
    w.Add(nmtItem(Q, "Plan"), "second plan");
    w.Add(nmtItem(X, "Under fetched", U));
    w.Add(nmtItem(Y, "Under unknown", V));
    ASSERT_NO_FATAL_FAILURE(w.Write());
  }
  nmtWorkspace w;
};

TEST_F(NotionMountTree, NamesFollowThePathTable) {
  auto t = w.Tree("markdown", "", {{U, "Fetched Parent"}});
  EXPECT_EQ(nmtAllFiles(*t), (std::set<std::string>{
                                 "Plan " + P + ".md",
                                 "Plan/Child " + C + ".md",
                                 "Tasks/Tasks.md",
                                 "Tasks/Fix " + R + ".md",
                                 "Plan " + Q + ".md",
                                 "Fetched Parent/Under fetched " + X + ".md",
                                 V + "/Under unknown " + Y + ".md",
                             }));
  // Folders first, then files, each by name.
  auto root = t->ReadDir(base::Context::Background(), "");
  ASSERT_TRUE(root.ok());
  std::vector<std::string> names;
  for (const auto& e : *root) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Fetched Parent/", "Plan/", "Tasks/", V + "/", "Plan " + P + ".md",
                                             "Plan " + Q + ".md"}));
  EXPECT_EQ(nmtOpenText(*t, "Plan/Child " + C + ".md"),
            *datasync::RenderPageDataToMarkdown(base::testing::ReadFileText(w.live() / ("Plan/Child " + C + ".json")),
                                                {{U, "Fetched Parent"}}, t->pathMap()));
  EXPECT_NE(nmtOpenText(*t, "Plan/Child " + C + ".md").find("child text"), std::string::npos);
}

TEST_F(NotionMountTree, FormatsGiveOneTreeWithTheirExtension) {
  struct row {
    const char* format;
    const char* ext;
  };
  for (const auto& r : std::vector<row>{{"markdown", ".md"}, {"html", ".html"}, {"pdf", ".pdf"}, {"json", ".json"}}) {
    SCOPED_TRACE(r.format);
    auto t = w.Tree(r.format);
    std::set<std::string> stems;
    for (const auto& p : nmtAllFiles(*t)) {
      ASSERT_TRUE(p.ends_with(r.ext)) << p;
      stems.insert(p.substr(0, p.size() - std::strlen(r.ext)));
    }
    EXPECT_EQ(stems.size(), 7u);
    EXPECT_TRUE(stems.count("Tasks/Fix " + R));
    const std::string body = nmtOpenText(*t, "Plan " + P + r.ext);
    const std::string fmt = r.format;
    if (fmt == "pdf") EXPECT_TRUE(body.starts_with("%PDF-")) << body.substr(0, 20);
    if (fmt == "html") EXPECT_NE(body.find("plan text"), std::string::npos);
    if (fmt == "json") {
      auto j = base::JsonParse(body);
      ASSERT_TRUE(j.ok());
      EXPECT_EQ((*j)["item"]["id"], P);
    }
    if (fmt == "markdown") EXPECT_NE(body.find("plan text"), std::string::npos);
  }
}

TEST_F(NotionMountTree, ScopesShowOneFolder) {
  // A page's child folder: its children, not the page itself.
  auto t = w.Tree("markdown", "Plan");
  EXPECT_EQ(nmtAllFiles(*t), (std::set<std::string>{"Child " + C + ".md"}));
  // A database's own folder: its file in the root, beside its rows.
  auto d = w.Tree("markdown", "Tasks");
  EXPECT_EQ(nmtAllFiles(*d), (std::set<std::string>{"Tasks.md", "Fix " + R + ".md"}));
  // A scope that is a prefix of a name but no folder shows nothing of it.
  auto none = w.Tree("markdown", "Pla");
  EXPECT_TRUE(nmtAllFiles(*none).empty());
}

TEST_F(NotionMountTree, SnapshotFSContract) {
  auto t = w.Tree();
  const base::Context bg = base::Context::Background();
  const std::string file = "Plan/Child " + C + ".md";
  // Backslashes, leading and trailing "/" name the same entry; another
  // letter case names nothing.
  for (const std::string& p : {file, "/" + file, file + "/", "\\Plan\\Child " + C + ".md", "//" + file + "//"}) {
    auto st = t->Stat(bg, p);
    ASSERT_TRUE(st.ok()) << p;
    EXPECT_EQ(st->Name, "Child " + C + ".md");
    EXPECT_FALSE(st->IsDir);
    EXPECT_EQ(st->Size, 0);
    EXPECT_FALSE(st->SizeKnown);  // the tree keeps no content
  }
  for (const std::string& p :
       std::vector<std::string>{"plan/Child " + C + ".md", "PLAN", "Plan/child " + C + ".md", "nothing"}) {
    EXPECT_TRUE(base::Is(t->Stat(bg, p), platform::ErrFSNotExist)) << p;
    EXPECT_TRUE(base::Is(t->Open(bg, p), platform::ErrFSNotExist)) << p;
  }
  for (const std::string& p : {"", "/", "\\"}) {
    auto st = t->Stat(bg, p);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->IsDir);
    EXPECT_EQ(st->Name, "/");
  }
  EXPECT_TRUE(base::Is(t->ReadDir(bg, file), platform::ErrFSInvalid));
  EXPECT_TRUE(base::Is(t->ReadDir(bg, "nope"), platform::ErrFSNotExist));

  // A file handle: its rendered length, reads and seeks.
  auto f = t->Open(bg, file);
  ASSERT_TRUE(f.ok());
  const std::string whole = nmtReadAll(**f);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ((*f)->Stat().Size, static_cast<int64_t>(whole.size()));
  EXPECT_TRUE((*f)->Stat().SizeKnown);
  EXPECT_EQ(*(*f)->Seek(0, 2), static_cast<int64_t>(whole.size()));
  uint8_t b[4];
  EXPECT_TRUE(base::Is((*f)->Read(b), platform::ErrFSEOF));
  EXPECT_EQ(*(*f)->Seek(-3, 2), static_cast<int64_t>(whole.size()) - 3);
  EXPECT_EQ(*(*f)->Read(b), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), whole.substr(whole.size() - 3));
  EXPECT_TRUE(base::Is((*f)->Seek(-1, 0), platform::ErrFSInvalid));
  EXPECT_EQ(*(*f)->ReadAt(bg, static_cast<int64_t>(whole.size()) + 10, b), 0u);
  EXPECT_TRUE(base::Is((*f)->Readdir(0), platform::ErrFSInvalid));
  EXPECT_TRUE(base::Is((*f)->Write(std::span<const uint8_t>(b, 1)), platform::ErrFSPermission));

  // A folder handle pages its listing.
  auto d = t->Open(bg, "Tasks");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Stat().IsDir);
  auto one = (*d)->Readdir(1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Name, "Fix " + R + ".md");
  auto rest = (*d)->Readdir(0);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].Name, "Tasks.md");
  EXPECT_TRUE((*d)->Readdir(0)->empty());
  EXPECT_TRUE(base::Is((*d)->Readdir(5), platform::ErrFSEOF));
  EXPECT_TRUE(base::Is((*d)->Read(b), platform::ErrFSInvalid));

  // Every change is refused, anywhere.
  for (const std::string& p : {std::string(""), file, std::string("new")}) {
    EXPECT_TRUE(base::Is(t->Mkdir(bg, p), platform::ErrFSPermission));
    EXPECT_TRUE(base::Is(t->RemoveAll(bg, p), platform::ErrFSPermission));
    EXPECT_TRUE(base::Is(t->Rename(bg, p, "x"), platform::ErrFSPermission));
  }
}

TEST_F(NotionMountTree, PageWithoutBlocksIsEmptyAndMissingFileIsNotFound) {
  auto t = w.Tree();
  // "Under unknown" has no blocks.
  auto f = t->Open(base::Context::Background(), V + "/Under unknown " + Y + ".md");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Stat().Size, 0);
  EXPECT_EQ(nmtReadAll(**f), "");
  // A page file gone from the export fails the open.
  fs::remove(w.live() / ("Plan " + Q + ".json"));
  auto gone = t->Open(base::Context::Background(), "Plan " + Q + ".md");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), platform::ErrFSNotExist));
  EXPECT_NE(gone.error().message().find("page_data"), std::string::npos);
}

TEST_F(NotionMountTree, SameNamesGetEntriesOfTheirOwn) {
  nmtWorkspace w;
  const std::string top = nmtID('1', 1), db1 = nmtID('2', 1), db2 = nmtID('2', 2), r1 = nmtID('3', 1),
                    r2 = nmtID('3', 2);
  w.Add(nmtItem(top, "Home"));
  w.Add(nmtItem(db1, "Tasks", top, "database"));
  w.Add(nmtItem(db2, "Tasks", top, "database"));
  w.Add(nmtItem(r1, "Row one", db1, "page", "database_id"), "first row");
  w.Add(nmtItem(r2, "Row two", db2, "page", "database_id"), "second row");
  ASSERT_NO_FATAL_FAILURE(w.Write());
  auto t = w.Tree();
  auto files = nmtAllFiles(*t);
  EXPECT_EQ(files, (std::set<std::string>{
                       "Home " + top + ".md",
                       "Home/Tasks/Tasks.md",
                       "Home/Tasks/Row one " + r1 + ".md",
                       "Home/Tasks " + db2 + "/Tasks.md",
                       "Home/Tasks " + db2 + "/Row two " + r2 + ".md",
                   }));
  // Every listing holds each name once, and each folder opens its own rows.
  for (const std::string& dir : std::vector<std::string>{"", "Home", "Home/Tasks", "Home/Tasks " + db2}) {
    std::set<std::string> seen;
    auto list = t->ReadDir(base::Context::Background(), dir);
    ASSERT_TRUE(list.ok()) << dir;
    for (const auto& e : *list) {
      EXPECT_TRUE(seen.insert(e.Name).second) << dir << ": " << e.Name;
    }
  }
  EXPECT_NE(nmtOpenText(*t, "Home/Tasks/Row one " + r1 + ".md").find("first row"), std::string::npos);
  EXPECT_NE(nmtOpenText(*t, "Home/Tasks " + db2 + "/Row two " + r2 + ".md").find("second row"), std::string::npos);
  // Both database files open (the backup tree keeps one README.json for
  // the two, so they show the same record).
  for (const std::string& p : std::vector<std::string>{"Home/Tasks/Tasks.md", "Home/Tasks " + db2 + "/Tasks.md"}) {
    EXPECT_TRUE(t->Open(base::Context::Background(), p).ok()) << p;
  }

  // Two databases whose titles clean to one folder name, and a database
  // beside a row whose file cleans to the database's file name.
  nmtWorkspace w2;
  const std::string d1 = nmtID('5', 1), d2 = nmtID('5', 2), d3 = nmtID('5', 3), row = nmtID('7', 1);
  w2.Add(nmtItem(d1, "A:B", "", "database"));
  w2.Add(nmtItem(d2, "A_B", "", "database"));
  w2.Add(nmtItem(d3, "Fix " + row, "", "database"));
  w2.Add(nmtItem(row, "Fix", d3, "page", "database_id"), "the row");
  ASSERT_NO_FATAL_FAILURE(w2.Write());
  auto t2 = w2.Tree();
  EXPECT_EQ(nmtAllFiles(*t2),
            (std::set<std::string>{"A_B/A_B.md", "A_B " + d2 + "/A_B.md", "Fix " + row + "/Fix " + row + ".md",
                                   "Fix " + row + "/Fix " + row + " " + row + ".md"}));
  EXPECT_NE(nmtOpenText(*t2, "Fix " + row + "/Fix " + row + " " + row + ".md").find("the row"), std::string::npos);
}

TEST_F(NotionMountTree, DotTitlesStayInside) {
  nmtWorkspace w;
  const std::string dots = nmtID('6', 1), kid = nmtID('6', 2), db = nmtID('6', 3);
  w.Add(nmtItem(dots, ".."), "dots");
  w.Add(nmtItem(kid, "kid", dots), "kid");
  w.Add(nmtItem(db, "..", "", "database"));
  // A parent outside the list whose fetched title is "..".
  w.Add(nmtItem(nmtID('6', 4), "orphan", nmtID('9', 9)));
  ASSERT_NO_FATAL_FAILURE(w.Write());
  auto t = w.Tree("markdown", "", {{nmtID('9', 9), ".."}});
  auto files = nmtAllFiles(*t);
  ASSERT_FALSE(files.empty());
  for (const auto& p : files) {
    for (const auto& e : fs::path(p)) EXPECT_NE(e.string(), "..") << p;
    EXPECT_FALSE(p.starts_with("/")) << p;
  }
  EXPECT_TRUE(files.count("_/kid " + kid + ".md")) << ::testing::PrintToString(files);
  EXPECT_TRUE(base::Is(t->Stat(base::Context::Background(), "../x"), platform::ErrFSNotExist));
}

// --- Sizes and contents -----------------------------------------------------

class NotionMountSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      w.Add(nmtItem(nmtID('a', i), "Page " + std::to_string(i)), std::string(200 + i * 10, char('a' + i)));
    }
    w.Add(nmtItem(nmtID('b', 0), "Empty"));
    ASSERT_NO_FATAL_FAILURE(w.Write());
  }
  std::string path(int i) const { return "Page " + std::to_string(i) + " " + nmtID('a', i) + ".md"; }
  nmtWorkspace w;
};

TEST_F(NotionMountSizes, KnownOnlyOnceRenderedAndPrecacheStopsAtItsLimit) {
  notionFuseLimits lim;
  lim.precacheBytes = 1;  // the first file produced reaches it
  auto f = std::make_shared<notionFuseFS>(w.Tree(), lim);
  const base::Context bg = base::Context::Background();
  // Before anything ran: a listing knows no size and renders nothing.
  auto before = f->ReadDir(bg, "");
  ASSERT_TRUE(before.ok());
  for (const auto& e : *before) {
    EXPECT_FALSE(e.SizeKnown) << e.Name;
    EXPECT_EQ(e.Size, 0);
  }
  f->waitBackground();  // the listing's size task
  f->start();
  f->waitBackground();
  auto after = f->ReadDir(bg, "");
  ASSERT_TRUE(after.ok());
  int known = 0;
  for (const auto& e : *after) {
    if (!e.SizeKnown) continue;
    ++known;
    auto data = f->content(e.Name);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(e.Size, static_cast<int64_t>((*data)->size())) << e.Name;
  }
  EXPECT_EQ(known, 7);                  // the listing's task learnt them all
  EXPECT_EQ(f->precacheResolved(), 7);  // found in the cache, nothing rendered twice
}

TEST_F(NotionMountSizes, RenderedListingsKnowEverySize) {
  // The WebDAV kind: the first listing already carries real lengths, the
  // empty page's 0 included.
  auto f = std::make_shared<notionFuseFS>(w.Tree(), notionFuseLimits{}, notionFuseFS::listedSizes::rendered);
  auto list = f->ReadDir(base::Context::Background(), "");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 7u);
  for (const auto& e : *list) {
    EXPECT_TRUE(e.SizeKnown) << e.Name;
    auto data = f->content(e.Name);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(e.Size, static_cast<int64_t>((*data)->size())) << e.Name;
  }
}

TEST_F(NotionMountSizes, PrecacheLimitAndStatOnDemand) {
  notionFuseLimits lim;
  lim.precacheBytes = 1;
  auto f = std::make_shared<notionFuseFS>(w.Tree(), lim);
  f->start();
  f->waitBackground();
  // The pass goes in path order and stops once it holds a byte: the empty
  // page (0 bytes) and "Page 0" are rendered, the others are left open.
  EXPECT_EQ(f->precacheResolved(), 2);
  EXPECT_EQ(f->knownSize("Empty " + nmtID('b', 0) + ".md"), 0);
  EXPECT_TRUE(f->knownSize(path(0)));
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(f->knownSize(path(i))) << i;
  // Stat renders a file whose size is open and answers its real length.
  auto st = f->Stat(base::Context::Background(), path(5));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->SizeKnown);
  auto content = w.Tree()->resolveFile(base::Context::Background(), path(5));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(st->Size, static_cast<int64_t>(content->size()));
  // An empty page is known as 0 bytes, not left open or padded.
  const std::string empty = "Empty " + nmtID('b', 0) + ".md";
  auto es = f->Stat(base::Context::Background(), empty);
  ASSERT_TRUE(es.ok());
  EXPECT_TRUE(es->SizeKnown);
  EXPECT_EQ(es->Size, 0);
  // A handle reads the whole content however the reads are cut.
  auto h = f->Open(base::Context::Background(), path(5));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(nmtReadAll(**h), *content);
}

TEST_F(NotionMountSizes, CacheIsBoundedLeastRecentlyUsedFirst) {
  const std::string p0 = path(0), p1 = path(1), p2 = path(2);
  auto tree = w.Tree();
  const auto len = [&](const std::string& p) {
    return static_cast<int64_t>(tree->resolveFile(base::Context::Background(), p)->size());
  };
  notionFuseLimits lim;
  lim.cacheBytes = len(p0) + len(p1) + len(p2) - 1;  // two of the three fit
  auto f = std::make_shared<notionFuseFS>(tree, lim);
  ASSERT_TRUE(f->content(p0).ok());
  ASSERT_TRUE(f->content(p1).ok());
  ASSERT_TRUE(f->content(p0).ok());  // p0 used again: p1 is the oldest now
  ASSERT_TRUE(f->content(p2).ok());
  EXPECT_LE(f->cachedBytes(), lim.cacheBytes);
  EXPECT_EQ(f->cachedBytes(), len(p0) + len(p2));
  // An evicted page is rendered again at its next read, with what the
  // export holds now; its size follows.
  notion::NotionPageDataExport changed;
  changed.Item = w.items[1];
  changed.Blocks.push_back(nmtParagraph("b-new", "rewritten by a sync, longer than before"));
  std::ofstream(w.live() / ("Page 1 " + nmtID('a', 1) + ".json")) << base::JsonEncode(notion::ToJson(changed));
  auto again = f->content(p1);
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)->find("rewritten by a sync"), std::string::npos);
  EXPECT_EQ(*f->knownSize(p1), static_cast<int64_t>((*again)->size()));
  // p0 is cached still (it was newer than p2 only by its second use).
  EXPECT_LE(f->cachedBytes(), lim.cacheBytes);
}

TEST_F(NotionMountSizes, UnmountEndsTheBackgroundWork) {
  auto f = std::make_shared<notionFuseFS>(w.Tree());
  f->unmount();
  EXPECT_TRUE(f->ended());
  f->start();
  f->waitBackground();
  // The pre-cache saw the ended context at its first check.
  EXPECT_EQ(f->precacheResolved(), 0);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(f->knownSize(path(i))) << i;
  // Reads still answer, but nothing is kept once the layer has ended.
  auto d = f->content(path(0));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE((*d)->empty());
  EXPECT_EQ(f->cachedBytes(), 0);
  f->Destroy();
  EXPECT_EQ(f->cachedBytes(), 0);
  // A listing after the end starts no task.
  ASSERT_TRUE(f->ReadDir(base::Context::Background(), "").ok());
  f->waitBackground();
}

}  // namespace
}  // namespace tarnel::api
