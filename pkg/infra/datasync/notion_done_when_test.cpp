// The whole road of a Notion export against the fake: the first and the
// incremental runs, a failed page taken up again, the guarded attachment
// downloads, and hostile ids and text.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "pkg/infra/datasync/testing/notion_service_fixture.h"

namespace tarnel::datasync::testing {
namespace {

// The tests share the fixture's `fake`, `svc`, `dir` and `root`. A test that needs another
// workspace resets the fake, starts a new one and makes the service again before it asks for an
// account, as the first and the last test do.
class NotionSyncDoneWhen : public NotionServiceFixture {};

// The run's page and database records: every .json but the item list.
std::vector<std::string> records(const std::filesystem::path& root) {
  // The size check keeps `f.size() - 5` from wrapping below zero on short names. Paths are
  // relative to the root, so only the item list at the top is left out.
  std::vector<std::string> out;
  for (const auto& f : TreeFiles(root)) {
    if (f.size() > 5 && f.substr(f.size() - 5) == ".json" && f != ".notion-items.json") out.push_back(f);
  }
  return out;
}

TEST_F(NotionSyncDoneWhen, FirstSyncThenIncremental) {
  fixtures::NotionSeedOptions o;
  o.pages = 120;
  o.databases = 3;
  o.depth = 4;
  o.attachments = 10;
  // The default fake goes first, then the larger workspace is started, and the service is made
  // last so that it works against the new fake.
  fake.reset();
  start(fixtures::GenerateNotionWorkspace(o));
  makeService();
  const int64_t id = account();
  auto first = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The result counts pages alone: the 3 databases have records and add to ItemCount, which is
  // 123, but not to this number.
  EXPECT_EQ(*first, 120);
  EXPECT_EQ(records(root).size(), 123u);  // 120 pages and 3 database READMEs
  EXPECT_TRUE(std::filesystem::exists(root / "README.md"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notion-items-1.json"));
  auto list = base::JsonParse(ReadFile(root / ".notion-items.json"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 123u);
  // One download for each of the 10 attachments; a higher count would mean that a file was fetched
  // twice.
  EXPECT_EQ(fake->Count("GET /files/"), 10);
  EXPECT_EQ(state().ItemCount, 123);
  // Nested blocks arrived whole: the deepest paragraph is in its page.
  bool deep = false;
  // `depth` nests the blocks, so finding the innermost text of the last page shows that child
  // blocks were followed to the end.
  for (const auto& f : records(root))
    deep = deep || ReadFile(root / f).find("Deepest of Page 120") != std::string::npos;
  EXPECT_TRUE(deep);
  // The comparison is for equality, so each file must be readable and writable by its owner and
  // carry no permission for group or others.
  for (const auto& f : TreeFiles(root)) {
    EXPECT_EQ(std::filesystem::status(root / f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  }

  // A second run lists; while it fetches, two pages are edited and one is
  // added (after its listing, more than a run's overlap before its end is
  // not needed: the window starts at the listing).
  const auto pages = fake->Pages();
  fake->Edit(pages[50].first, "edited before run two");
  // Slow block reads keep the second run in its fetching phase long enough for the editor thread
  // to make its changes after the listing.
  fake->Stall("/v1/blocks/", 1500);
  // The editor waits for the second run's first block read: the first
  // run's reads are forgotten before it starts looking.
  fake->ResetCounts();
  std::thread editor([&] {
    // Polls every 10 ms for at most 500 rounds, about 5 seconds, so a run that never reads a block
    // ends in a failed check and not in a hang.
    for (int i = 0; i < 500 && fake->Count("/v1/blocks/") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake->Edit(pages[10].first, "edited during run two");
    fake->Edit(pages[20].first, "edited during run two as well");
    // The new page is stamped with the present time, which puts it after the second run's listing
    // and so inside the window of the third.
    fake->PutItem(PageItem("0000000a-0000-4000-8000-00000000000a", "Added during run two", Workspace(),
                           base::Now().UTC().Format("2006-01-02T15:04:00.000Z")),
                  base::Json::array({Paragraph("0000000b-0000-4000-8000-00000000000b", "new")}));
  });
  auto second = svc->SyncToDir(ctx, id, root.string());
  // The join must come before the ASSERT below: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  editor.join();
  fake->Stall("/v1/blocks/", 0);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Only pages[50] was edited before the listing. The three changes made during the run must not
  // be counted here.
  EXPECT_EQ(*second, 1);
  auto before = TreeFiles(root);
  auto third = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(third.ok()) << third.error().message();
  // The three are pages[10], pages[20] and the added page. Were the window to start at the end of
  // run two, these changes would be lost.
  EXPECT_EQ(*third, 3);
  // The edited texts are in the tree, the new page has its record.
  std::string all;
  for (const auto& f : records(root)) all += ReadFile(root / f);
  EXPECT_NE(all.find("edited during run two as well"), std::string::npos);
  EXPECT_NE(all.find("Added during run two"), std::string::npos);
  // 123 records and the added page make 124, so an edited page replaces its record and does not
  // leave a second one beside it.
  EXPECT_EQ(records(root).size(), 124u);
  EXPECT_TRUE(state().FailedPageIDs.empty());
}

TEST_F(NotionSyncDoneWhen, FailedPageRetried) {
  const int64_t id = account();
  std::string plain = fake->Pages()[5].first;
  // Request paths and FailedPageIDs carry the id without dashes, while the fake lists it with
  // them.
  std::erase(plain, '-');
  fake->Fail("/v1/blocks/" + plain + "/children", 500, R"X({"object":"error"})X", 100);
  auto first = svc->SyncToDir(ctx, id, root.string());
  // A page that fails does not fail the run: the result stays ok, the page is left out of the
  // count, and the state keeps its id and a summary for the next run.
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 29);
  EXPECT_EQ(state().FailedPageIDs, std::vector<std::string>{plain});
  EXPECT_EQ(state().LastSyncError, "partial failure: 1 page(s) failed");
  // The fault has to be lifted before the second run, or the retry would fail like the first try.
  fake->ClearFaults();
  auto second = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The page did not change between the runs, so its place in FailedPageIDs is what brings it
  // back. The other 29 are not written again.
  EXPECT_EQ(*second, 1);  // written without any edit
  EXPECT_TRUE(state().FailedPageIDs.empty());
  EXPECT_EQ(state().LastSyncError, "");
  bool found = false;
  // Record names contain the dashless id, which makes the page findable without knowing its title.
  for (const auto& f : records(root)) found = found || f.find(plain) != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(NotionSyncDoneWhen, AttachmentsGuarded) {
  // A second server on the local machine with an empty workspace. Its request log shows whether
  // any refused address was contacted, even if nothing was saved.
  auto counting = fixtures::StartNotionFake(base::Json::object());
  ASSERT_TRUE(counting.ok());
  const std::string other = (*counting)->base();  // http://127.0.0.1:P
  const std::string port = other.substr(other.rfind(':') + 1);
  fake->PutFile("small.bin", 5, "bin");
  // 150 << 20 is 157,286,400 bytes, a body large enough to show that big files arrive whole.
  fake->PutFile("big.png", int64_t(150) << 20, "png");
  fake->PutFile("noext", 3000, "bin");
  const std::string page = "0000000c-0000-4000-8000-00000000000c";
  // The first five blocks point at loopback or link-local hosts, by number, by name and in IPv6
  // form, and must be refused. The last three name files put into the fake above and must be
  // downloaded.
  base::Json blocks = base::Json::array({
      MediaBlock("00000001-0000-4000-8000-000000000001", "image", other + "/files/att-1.png", false),
      MediaBlock("00000002-0000-4000-8000-000000000002", "image", "https://127.0.0.1:" + port + "/files/att-1.png",
                 false),
      MediaBlock("00000003-0000-4000-8000-000000000003", "image", "https://localhost:" + port + "/files/att-1.png",
                 false),
      MediaBlock("00000004-0000-4000-8000-000000000004", "image", "https://169.254.169.254/latest/meta-data", false),
      MediaBlock("00000005-0000-4000-8000-000000000005", "file", "https://[::1]:" + port + "/files/att-1.png", false),
      MediaBlock("00000006-0000-4000-8000-000000000006", "file", "$BASE/files/small.bin"),
      MediaBlock("00000007-0000-4000-8000-000000000007", "image", "$BASE/files/big.png?X-Amz=1"),
      MediaBlock("00000008-0000-4000-8000-000000000008", "file", "$BASE/files/noext?sig=2"),
  });
  fake->PutItem(PageItem(page, "Files", Workspace()), blocks);
  const int64_t id = account();
  auto first = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The sync succeeds although five blocks were refused, so a refused attachment does not count as
  // an error of the run.
  EXPECT_EQ((*counting)->Requests().size(), 0u);  // nothing reached the other listener
  const std::filesystem::path folder = root / "Files";
  // A file is named by its block id, dashes kept, and the extension of its URL. The query is cut
  // first, so "big.png?X-Amz=1" gives ".png", and "noext" in a file block gets no extension at
  // all.
  EXPECT_EQ(std::filesystem::file_size(folder / "00000006-0000-4000-8000-000000000006.bin"), 5u);
  EXPECT_EQ(std::filesystem::file_size(folder / "00000007-0000-4000-8000-000000000007.png"), uintmax_t(150) << 20);
  EXPECT_EQ(std::filesystem::file_size(folder / "00000008-0000-4000-8000-000000000008"), 3000u);
  // The search goes by the start of the block id, so a leftover partial file under any extension
  // would be caught too.
  for (const char* refused : {"00000001", "00000002", "00000003", "00000004", "00000005"}) {
    for (const auto& f : TreeFiles(folder)) EXPECT_EQ(f.find(refused), std::string::npos) << f;
  }
  // Counts start from zero here, so the checks below see the second run's requests alone.
  fake->ResetCounts();
  fake->Touch(page);  // taken up as changed; its files are complete and unchanged
  auto second = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The page is processed again, yet the files already on disk are kept. That includes the 5-byte
  // one, which is too short for a signature check.
  EXPECT_EQ(fake->Count("/files/noext"), 0);
  EXPECT_EQ(fake->Count("/files/small.bin"), 0);
  EXPECT_EQ(fake->Count("/files/big.png"), 0);
}

// The tags and link targets of the HTML that cmark-gfm makes of the text,
// raw HTML let through, so that any raw HTML in the Markdown shows.
std::string renderHTML(const std::string& md) {
  // Registration must come before the lookup by name below, which otherwise finds none of these
  // extensions.
  cmark_gfm_core_extensions_ensure_registered();
  // Without CMARK_OPT_UNSAFE the library drops raw HTML and dangerous link targets itself, and the
  // checks would pass whatever the Markdown held.
  cmark_parser* p = cmark_parser_new(CMARK_OPT_UNSAFE);
  // Extensions have to be attached before any text is fed, as they change how it is parsed.
  // Without "table", for one, the table rows would come out as plain paragraphs.
  for (const char* ext : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(ext)) cmark_parser_attach_syntax_extension(p, e);
  }
  cmark_parser_feed(p, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(p);
  // The extension list belongs to the parser, so the parser is freed last. The HTML comes from the
  // C allocator and is released with `free` once it is copied.
  char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(p));
  std::string out(html);
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return out;
}

// Goes through the tags of the HTML and checks element names, attribute names and link targets
// against lists of what is allowed, so an unexpected element fails without having to be named
// here.
void expectSafeHTML(const std::string& html) {
  static const std::set<std::string> allowed = {"p",   "h1",         "h2",      "h3",      "h4",    "ul",     "ol",
                                                "li",  "a",          "img",     "code",    "pre",   "strong", "em",
                                                "del", "blockquote", "hr",      "table",   "thead", "tbody",  "tr",
                                                "th",  "td",         "details", "summary", "input", "br"};
  // Group 1 is the element name and group 2 the rest up to ">". From `<a href="x">` come "a" and `
  // href="x"`; closing tags match as well, through the optional slash.
  std::regex tag(R"X(<\s*/?\s*([A-Za-z][A-Za-z0-9-]*)([^>]*)>)X");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    // HTML names ignore case, so "SCRIPT" must be compared as "script".
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.count(name)) << "element " << name << " in " << html;
    const std::string attrs = (*it)[2];
    std::regex attr(R"X(([A-Za-z-]+)\s*=\s*"([^"]*)")X");
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr); a != std::sregex_iterator(); ++a) {
      const std::string an = (*a)[1], av = (*a)[2];
      EXPECT_TRUE(an == "href" || an == "src" || an == "alt" || an == "type" || an == "checked" || an == "disabled" ||
                  an == "align" || an == "title" || an == "lang" || an == "class")
          << an;
      if (an == "href" || an == "src") {
        std::string lower = av;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A relative target may pass only without a colon: "Files/a.png" is accepted,
        // "javascript:alert(1)" is not, since its colon would make the browser read a scheme.
        EXPECT_TRUE(lower.empty() || lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0 ||
                    lower.rfind("mailto:", 0) == 0 || lower[0] == '#' || (lower.find(':') == std::string::npos))
            << an << "=" << av;
      }
    }
  }
  // Also catches an opening that is never closed by ">", which the tag pattern cannot match.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST_F(NotionSyncDoneWhen, HostileIdsAndText) {
  fake.reset();
  start(base::Json{{"items", base::Json::array()}});
  makeService();
  // One string tries several ways out of the text: raw elements, an event handler, a bracket that
  // closes a link label early, and a code fence.
  const std::string evil = R"X(<script>alert(1)</script><img src=x onerror=alert(2)> x](javascript:alert(3)) ```)X";
  // Three runs: hostile text, a link whose scheme must be dropped, and an allowed scheme whose ")"
  // and "<b>" must not end the target early.
  base::Json rich = base::Json::array({{{"plain_text", evil}},
                                       {{"plain_text", "click"}, {"href", "javascript:alert(4)"}},
                                       {{"plain_text", "ok"}, {"href", "https://example.com/a) <b>"}}});
  const std::string dots = "0000000d-0000-4000-8000-00000000000d";
  // The blocks send the hostile text through different branches of renderBlocks. The
  // "../../evil-block" id must not become a file name, and the unknown type "<script>" is printed
  // as escaped text.
  base::Json blocks = base::Json::array({
      {{"id", "00000011-0000-4000-8000-000000000011"}, {"type", "paragraph"}, {"paragraph", {{"rich_text", rich}}}},
      {{"id", "00000012-0000-4000-8000-000000000012"}, {"type", "heading_1"}, {"heading_1", {{"rich_text", rich}}}},
      {{"id", "00000013-0000-4000-8000-000000000013"},
       {"type", "code"},
       {"code",
        {{"language", "js\"><script>"},
         {"rich_text", base::Json::array({{{"plain_text", "```\n</pre><script>x</script>"}}})}}}},
      {{"id", "00000014-0000-4000-8000-000000000014"},
       {"type", "bookmark"},
       {"bookmark", {{"url", "javascript:alert(5)"}}}},
      {{"id", "00000015-0000-4000-8000-000000000015"},
       {"type", "embed"},
       {"embed", {{"url", "https://ok.example/<x>"}}}},
      {{"id", "00000016-0000-4000-8000-000000000016"}, {"type", "toggle"}, {"toggle", {{"rich_text", rich}}}},
      {{"id", "00000017-0000-4000-8000-000000000017"},
       {"type", "table"},
       {"table", {{"table_width", 2}}},
       {"children", base::Json::array({{{"id", "00000018-0000-4000-8000-000000000018"},
                                        {"type", "table_row"},
                                        {"table_row", {{"cells", base::Json::array({rich, rich})}}}}})}},
      {{"id", "00000019-0000-4000-8000-000000000019"},
       {"type", "image"},
       {"image", {{"type", "external"}, {"external", {{"url", "javascript:alert(6)"}}}, {"caption", rich}}}},
      {{"id", "../../evil-block"},
       {"type", "image"},
       {"image", {{"type", "file"}, {"file", {{"url", "$BASE/files/att-1.png"}}}}}},
      {{"id", "0000001a-0000-4000-8000-00000000001a"}, {"type", "<script>"}},
  });
  base::Json item = PageItem(dots, "..", Workspace());
  fake->PutItem(item, blocks);
  // This child gives the ".." page a folder of its own, so that the title is tried as a directory
  // name as well as a file name.
  fake->PutItem(PageItem("0000000e-0000-4000-8000-00000000000e", "<img src=x onerror=alert(7)>", UnderPage(dots)),
                base::Json::array({Paragraph("0000001b-0000-4000-8000-00000000001b", "child")}));
  // The id would climb out of the tree if it were used in a path. The item has to be dropped
  // without failing the run, and so has the one with the bad parent id below.
  base::Json bad = PageItem("../../../../tmp/evil", "Evil", Workspace());
  fake->PutItem(bad, base::Json::array({Paragraph("0000001c-0000-4000-8000-00000000001c", "evil")}));
  base::Json badParent = PageItem("0000000f-0000-4000-8000-00000000000f", "Bad parent", UnderPage("../../x"));
  fake->PutItem(badParent, base::Json::array());
  const int64_t id = account();
  auto r = svc->SyncToDir(ctx, id, root.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Everything the run wrote lies below the root; the data directory holds
  // only the tree and the item cache.
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"notion-items-1.json", "virtual"}));
  // Equal counts mean that no file lies under "virtual" but outside the root.
  EXPECT_EQ(TreeFiles(dir.path() / "virtual").size(), TreeFiles(root).size());
  std::string plainDots = dots;
  std::erase(plainDots, '-');
  // The title ".." becomes "_" in the name, followed by the dashless id.
  EXPECT_TRUE(std::filesystem::exists(root / ("_ " + plainDots + ".json")));
  for (const auto& f : TreeFiles(root)) {
    EXPECT_EQ(f.find("evil"), std::string::npos) << f;
    EXPECT_EQ(f.find("Bad parent"), std::string::npos) << f;
  }
  // The Markdown of every record holds no raw HTML and no unsafe link.
  auto maps = svc->BuildTitlePathMaps(id);
  ASSERT_TRUE(maps);
  int rendered = 0;
  for (const auto& f : records(root)) {
    auto md = RenderPageDataToMarkdown(ReadFile(root / f), maps->first, maps->second);
    ASSERT_TRUE(md.ok()) << md.error().message();
    // A page without blocks renders to an empty string and has nothing to check.
    if (md->empty()) continue;
    ++rendered;
    const std::string html = renderHTML(*md);
    // Prints the Markdown beside any failure inside expectSafeHTML, which sees only the HTML.
    SCOPED_TRACE(*md);
    expectSafeHTML(html);
  }
  // The ".." page and its child. The count keeps the loop from passing because it rendered
  // nothing, and shows that the two bad items left no page with content.
  EXPECT_EQ(rendered, 2);
}

}  // namespace
}  // namespace tarnel::datasync::testing
