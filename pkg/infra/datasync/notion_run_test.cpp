// Sync runs against the fake: what SyncToDir, Sync and ReRender write, the
// attachments, rendering, and the service's accounts, states and flags.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/infra/datasync/testing/notion_service_fixture.h"

namespace tarnel::datasync::testing {
namespace {

using namespace std::chrono_literals;

// Tests start from the fixture's seeded workspace of 30 pages and one database, which is where the
// counts of 30 and 31 come from. A test that needs its own content calls empty() before it puts
// items or builds a syncer.
class NotionSyncRun : public NotionFakeTest {
 protected:
  // Replaces the seeded fake with one that holds no items. The old fake and whatever was put into
  // it are gone afterwards, so nothing taken from it may be used past this call.
  void empty() {
    fake.reset();
    start(base::Json{{"items", base::Json::array()}});
  }
};

// Turns an id such as 20000000-0000-4000-8000-000000000000 into its 32 digits without hyphens, the
// form used in record names, failed lists and block requests. The parameter is a copy because
// erase edits it in place.
std::string plain(std::string id) {
  std::erase(id, '-');
  return id;
}

TEST_F(NotionSyncRun, EmptyWorkspaceWritesNothing) {
  empty();
  auto r = runToDir();
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.items, 0);
  // With nothing listed, neither the contents page in the tree nor the item cache in the data
  // folder is created.
  EXPECT_FALSE(std::filesystem::exists(root / "README.md"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "notion-items-1.json"));
}

TEST_F(NotionSyncRun, QuietRerunCostsOneSearch) {
  auto first = runToDir();
  EXPECT_EQ(first.count, 30);
  auto before = TreeFiles(root);
  // TreeFiles compares names, so it would not notice an index rewritten with the same content. The
  // modification time does.
  const auto mtime = std::filesystem::last_write_time(root / ".notion-items.json");
  fake->ResetCounts();
  // The window starts 300 seconds before now. One search has to answer for all 31 items, and the
  // zero block and file requests below prove that no page is fetched merely to find it unchanged.
  auto second = runToDir(base::Now().Add(-300s));
  EXPECT_EQ(second.count, 0);
  EXPECT_EQ(second.items, 31);
  EXPECT_EQ(fake->Count("/v1/search"), 1);
  EXPECT_EQ(fake->Count("/v1/blocks/"), 0);
  EXPECT_EQ(fake->Count("/files/"), 0);
  EXPECT_EQ(TreeFiles(root), before);
  EXPECT_EQ(std::filesystem::last_write_time(root / ".notion-items.json"), mtime);
}

TEST_F(NotionSyncRun, EditedWithinOverlapIsSkipped) {
  runToDir();
  const std::string id = fake->Pages()[3].first;
  fake->Touch(id);  // listed as changed; its record is rewritten once
  fake->ResetCounts();
  // The touched page falls inside the window with a time newer than its stored record, so it is
  // fetched and counted. The new record then carries that time, which is what lets the third run
  // skip it.
  auto second = runToDir(base::Now().Add(-300s));
  EXPECT_EQ(second.count, 1);
  fake->ResetCounts();
  auto third = runToDir(base::Now().Add(-300s));  // listed again, same time: skipped, not fetched
  EXPECT_EQ(third.count, 0);
  EXPECT_EQ(fake->Count("/v1/blocks/"), 0);
}

TEST_F(NotionSyncRun, DepthLimitIsPartial) {
  empty();
  // The chain is built from the inside out: "bottom" is wrapped first by level 12 and last by
  // level 1, which becomes the page's top block. The number is part of each id, so level 12 gets
  // 1000000c at the front and no two blocks share an id.
  base::Json deep = Paragraph("10000000-0000-4000-8000-000000000000", "bottom");
  for (int level = 12; level >= 1; --level) {
    base::Json up = Paragraph(base::Format("%08x-0000-4000-8000-000000000000", 0x10000000 + level), "level");
    up["children"] = base::Json::array({deep});
    deep = std::move(up);
  }
  const std::string page = "20000000-0000-4000-8000-000000000000";
  fake->PutItem(PageItem(page, "Deep", Workspace()), base::Json::array({deep}));
  auto r = runToDir();
  EXPECT_EQ(r.count, 1);
  // Written with what was fetched, and on the failed list.
  EXPECT_EQ(r.failed, std::vector<std::string>{plain(page)});
  // The request at depth 0 returns level 1, the one at depth 10 returns level 11. Level 12 and
  // "bottom" would need depths 11 and 12, so the record is written without them.
  const std::string text = ReadFile(root / ("Deep " + plain(page) + ".json"));
  EXPECT_EQ(text.find("bottom"), std::string::npos);
  EXPECT_EQ(fake->Count("/v1/blocks/"), 11);  // depths 0 to 10
}

TEST_F(NotionSyncRun, FailedFetchKeepsPresentRecord) {
  runToDir();
  const auto [id, title] = fake->Pages()[4];
  auto files = TreeFiles(root);
  std::string rec;
  // The record's folder depends on where the page sits in the tree, so it is found by the id in
  // its name.
  for (const auto& f : files) {
    if (f.find(plain(id)) != std::string::npos) rec = f;
  }
  ASSERT_FALSE(rec.empty());
  const std::string before = ReadFile(root / rec);
  fake->Edit(id, "new text");
  // The fault is set to answer more requests than the run spends on this page, so its retries fail
  // as well and the page ends on the failed list.
  fake->Fail("/v1/blocks/" + plain(id), 500, "{}", 10);
  auto r = runToDir(base::Now().Add(-300s));
  EXPECT_EQ(r.failed, std::vector<std::string>{plain(id)});
  EXPECT_EQ(ReadFile(root / rec), before);  // its stored time still says old
  fake->ClearFaults();
  // The failed list of one run is handed to the next as its second argument. With the fault
  // cleared the page is fetched, and its record is replaced at the same path.
  auto again = runToDir(base::Now().Add(-300s), r.failed);
  EXPECT_EQ(again.count, 1);
  EXPECT_NE(ReadFile(root / rec).find("new text"), std::string::npos);
}

TEST_F(NotionSyncRun, CancelledRunKeepsCache) {
  NotionSyncerDeps d = deps();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from inside the run, at the fifth progress call, so the stop falls in the middle of
  // the work. The lambda holds its own copy of cancel.
  d.onProgress = [&, cancel = cancel](int processed, int, const std::string&) {
    if (processed == 5) cancel();
  };
  NotionSyncer s(d);
  NotionRunResult partial;
  // A failed result carries no value, so what was done before the stop is reported through the
  // last argument.
  auto r = s.SyncToDir(ctx, {}, root.string(), {}, &partial);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  // Where exactly the run stops after the cancel is not fixed, so the count is checked as a range:
  // some pages were done, but not all 30.
  EXPECT_GE(partial.count, 3);
  EXPECT_LT(partial.count, 30);
  // The listing was complete before the cancel, so its cache stays for the next run. The index
  // inside the tree is absent, because an interrupted run must not leave one that looks finished.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notion-items-1.json"));
  EXPECT_FALSE(std::filesystem::exists(root / ".notion-items.json"));
}

// A staging service that keeps what it is handed.
class capturingStaging : public staging::Service {
 public:
  // Returns an error, so a sync that took this way instead of PushFiles would fail visibly.
  base::Result<staging::StagingResult> Push(const base::Context&, const staging::StagingRequest&) override {
    return base::Error("unused");
  }
  // Keeps the id, the message and the files of the latest call and reports success. The files are
  // taken over by move, so the test reads contents and sizes from here after Sync has returned.
  base::Result<staging::StagingResult> PushFiles(const base::Context&, int64_t id, const std::string& message,
                                                 std::vector<staging::FilePush> files, const std::string&,
                                                 const std::string&) override {
    sourceID = id;
    msg = message;
    pushed = std::move(files);
    return staging::StagingResult{};
  }
  base::Result<staging::StagingSession> GetSession(const base::Context&, const std::string&) override {
    return base::Error("unused");
  }
  void SetBackupService(std::shared_ptr<backup::Service>) override {}
  void SetNoteRetentionDays(int) override {}
  void SetOnNoteCreated(staging::NoteCreatedHook) override {}
  base::Status ProcessNext(const base::Context&) override { return base::OkStatus(); }
  base::Status ProcessRetryable(const base::Context&) override { return base::OkStatus(); }
  base::Status Cleanup(const base::Context&, int64_t) override { return base::OkStatus(); }
  void StartBackgroundProcessor(const base::Context&) override {}
  void Close() override {}
  int64_t sourceID = 0;
  std::string msg;
  std::vector<staging::FilePush> pushed;
};

TEST_F(NotionSyncRun, SyncPushesChangedFiles) {
  empty();
  fake->PutFile("pic.png", 4000, "png");
  const std::string a = "30000000-0000-4000-8000-000000000001", b = "30000000-0000-4000-8000-000000000002",
                    c = "30000000-0000-4000-8000-000000000003";
  // $BASE in a media address stands for the fake's own address, so the picture is served by the
  // file put above.
  fake->PutItem(
      PageItem(a, "A", Workspace()),
      base::Json::array({MediaBlock("31000000-0000-4000-8000-000000000001", "image", "$BASE/files/pic.png")}));
  fake->PutItem(PageItem(b, "B", Workspace()),
                base::Json::array({Paragraph("32000000-0000-4000-8000-000000000001", "b")}));
  fake->PutItem(PageItem(c, "C", Workspace()), base::Json::array());
  // C is listed but its blocks cannot be fetched. It must drop out of the count, the message and
  // the pushed files without failing the other two pages.
  fake->Fail("/v1/blocks/" + plain(c), 500, "{}", 10);
  auto st = std::make_shared<capturingStaging>();
  NotionSyncerDeps d = deps();
  d.stagingSvc = st;
  NotionSyncer s(d);
  auto r = s.Sync(base::Context::Background(), {}, {}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(st->msg, "Notion sync: 2 items");
  std::vector<std::string> paths;
  for (const auto& f : st->pushed) {
    paths.push_back(f.RelPath);
    EXPECT_EQ(f.Action, "modify");
    // Each file is pushed with its content in memory, and the declared size has to match it.
    EXPECT_EQ(f.Size, static_cast<int64_t>(f.Content.size()));
  }
  // The order is part of the check: records first, then attachments, then the contents page and
  // the index. A has an attachment and therefore a folder of its own, with the picture named after
  // its block id, hyphens kept. B has none and lies at the top.
  EXPECT_EQ(paths, (std::vector<std::string>{"A/A " + plain(a) + ".json", "B " + plain(b) + ".json",
                                             "A/31000000-0000-4000-8000-000000000001.png", "README.md",
                                             ".notion-items.json"}));
}

TEST_F(NotionSyncRun, ReRenderWritesMarkdown) {
  runToDir();
  base::testing::TempDir out;
  // Works from the stored records under root and writes into a separate folder. The database
  // becomes the README.md of its own folder, while each page becomes one markdown file.
  auto n = syncer()->ReRender(base::Context::Background(), root.string(), out.path().string());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 31);  // 30 pages and the database
  EXPECT_TRUE(std::filesystem::exists(out.path() / "Database 1" / "README.md"));
  auto files = TreeFiles(out.path());
  // The number of files equals the number returned, so nothing else, such as an index or an
  // attachment, is copied along.
  EXPECT_EQ(files.size(), 31u);
  for (const auto& f : files) EXPECT_EQ(f.substr(f.size() - 3), ".md") << f;
}

// Adds nothing to the base fixture; the separate name groups these tests so that they can be
// filtered and run on their own.
class NotionAttachments : public NotionSyncRun {};

TEST_F(NotionAttachments, Names) {
  // want is the extension expected from url, and fallback is what the caller offers when the
  // address has no usable one.
  struct Case {
    std::string url, fallback, want;
  } cases[] = {
      {"https://prod-files-secure.s3/a/b/IMG.JPG?X-Amz=1", ".png", ".jpg"},
      {"https://x.example/a/noext", ".png", ".png"},
      {"https://x.example/a/noext", "", ""},
      {"https://host.example.com", ".bin", ".com"},
      {"https://x/a.tar.gz", "", ".gz"},
      {"https://x/a.b%2F..%2F", ".bin", ".bin"},
      {"https://x/a.<script>", ".bin", ".bin"},
  };
  // IMG.JPG?X-Amz=1 gives .jpg: the query is cut off and the ending put in lower case. An ending
  // with characters such as % or < gives way to the fallback, which keeps separators and markup
  // out of local file names.
  for (const auto& c : cases) EXPECT_EQ(extFromURL(c.url, c.fallback), c.want) << c.url;
  // A plain file without an extension keeps the bare id, while a video gets .mp4 as the default
  // for its type.
  EXPECT_EQ(mediaRelPath("P", "id", "file", "https://x/noext"), "P/id");
  EXPECT_EQ(mediaRelPath("P", "id", "video", "https://x/noext"), "P/id.mp4");
  // The host is matched without regard to case, and a watch page is a web page and not a file to
  // fetch.
  EXPECT_TRUE(isNonDownloadableURL("https://www.YouTube.com/watch?v=1"));
  EXPECT_FALSE(isDownloadableAssetURL("file:///etc/passwd"));
  // A loopback address counts as Notion storage, so the fake's file addresses are handled like
  // hosted ones.
  EXPECT_TRUE(IsNotionS3URL("http://127.0.0.1:1/files/x"));
}

TEST_F(NotionAttachments, CompletenessAndFaults) {
  empty();
  clock = std::make_shared<base::FakeClock>();  // the retry's 2 s backoff passes at once below
  fake->PutFile("five.bin", 5, "bin");
  fake->PutFile("cut.png", 5000, "png-cut");
  fake->PutFile("whole.jpg", 5000, "jpeg");
  fake->PutFile("trunc.bin", 8000, "bin");
  // The answer has status 200, so the status alone does not reveal that a login page came in place
  // of the file.
  fake->Fail("/files/page.html", 200, "<html>login</html>", 10, "Content-Type: text/html; charset=utf-8");
  fake->PutFile("page.html", 10, "bin");
  base::testing::TempDir t;
  auto s = syncer();
  // Downloads one file to P/ followed by its name and returns the status. The call blocks this
  // thread, so a second thread has to move the fake clock meanwhile. The cast in that thread
  // relies on the clock having been replaced above.
  auto dl = [&](const std::string& name, const std::string& type = "file") {
    notionAttachment a{"40000000-0000-4000-8000-000000000001", fake->base() + "/files/" + name, "P/" + name, "", type};
    std::atomic<bool> done{false};
    std::thread advancer([&] {
      auto* f = static_cast<base::FakeClock*>(clock.get());
      while (!done) {
        // Waits up to 20 ms for someone to sleep on the clock and only then advances it by 2 s.
        // The short wait lets the loop notice done even when nothing sleeps.
        if (f->WaitForSleepers(1, 20ms)) f->Advance(2s);
      }
    });
    auto st = s->downloadAttachmentToDir(base::Context::Background(), t.path().string(), a);
    done = true;
    // The thread uses done and clock by reference, so it has to end before this scope does.
    advancer.join();
    return st;
  };
  EXPECT_TRUE(dl("five.bin").ok());
  EXPECT_EQ(std::filesystem::file_size(t.path() / "P/five.bin"), 5u);
  EXPECT_TRUE(dl("whole.jpg").ok());
  auto cut = dl("cut.png", "image");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "download image: file integrity check failed after 2 attempts");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "P/cut.png"));
  // A file that fails the integrity check is fetched once more before the download is given up,
  // and neither try leaves a file under the final name.
  EXPECT_EQ(fake->Count("/files/cut.png"), 2);
  auto html = dl("page.html");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().message(), "download file: got HTML response, not a binary file");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "P/page.html"));
  fake->Truncate("/files/trunc.bin", 2);
  // A transfer that ends early must fail as a whole; the bytes that did arrive may not remain
  // under the final name.
  auto trunc = dl("trunc.bin");
  ASSERT_FALSE(trunc.ok());
  EXPECT_FALSE(std::filesystem::exists(t.path() / "P/trunc.bin"));
  // Nothing but the finished files lies in the folder (no staging names).
  EXPECT_EQ(TreeFiles(t.path()), (std::vector<std::string>{"P/five.bin", "P/whole.jpg"}));
  // A present, whole file is not fetched again.
  fake->ResetCounts();
  EXPECT_TRUE(dl("five.bin").ok());
  EXPECT_EQ(fake->Count("/files/"), 0);
}

TEST_F(NotionAttachments, StalledTransferFails) {
  empty();
  fake->PutFile("slow.bin", 1000, "bin");
  fake->Stall("/files/slow.bin", 4000);
  // Replaced before deps() is called, so that the syncer built below runs on the fake clock.
  clock = std::make_shared<base::FakeClock>();
  NotionSyncerDeps d = deps();
  d.stallTTL = 1s;
  // The one-second limit goes to both the syncer and its client, and it is the value quoted in the
  // error below. The 30 minutes for the whole transfer are far too long to end this test.
  d.downloadClient = newNotionHTTPClient(std::chrono::minutes(30), true, {}, fake->base(), 1s);
  NotionSyncer s(d);
  base::testing::TempDir t;
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    // The pause between the two tries sleeps on the fake clock, so it has to be advanced from here
    // while the main thread is inside the download.
    auto* f = static_cast<base::FakeClock*>(clock.get());
    while (!done) {
      if (f->WaitForSleepers(1, 20ms)) f->Advance(2s);
    }
  });
  notionAttachment a{"40000000-0000-4000-8000-000000000002", fake->base() + "/files/slow.bin", "P/slow.bin", "",
                     "file"};
  auto st = s.downloadAttachmentToDir(base::Context::Background(), t.path().string(), a);
  done = true;
  advancer.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write file: download stalled: no data for 1s");
  EXPECT_EQ(fake->Count("/files/slow.bin"), 2);  // tried twice
  EXPECT_TRUE(TreeFiles(t.path()).empty());
}

TEST_F(NotionAttachments, ChangedFileDownloadedAgain) {
  empty();
  fake->PutFile("v1.png", 3000, "png");
  fake->PutFile("v2.png", 4000, "png");
  const std::string page = "50000000-0000-4000-8000-000000000001", block = "51000000-0000-4000-8000-000000000001";
  fake->PutItem(PageItem(page, "Pic", Workspace()),
                base::Json::array({MediaBlock(block, "image", "$BASE/files/v1.png?sig=1")}));
  runToDir();
  // The name comes from the block id and the extension, not from the address, so v1.png and v2.png
  // map to the same local file.
  const auto file = root / "Pic" / (block + ".png");
  EXPECT_EQ(std::filesystem::file_size(file), 3000u);
  // Only the signature changes: the file is kept.
  fake->PutItem(PageItem(page, "Pic", Workspace(), "2026-03-02T10:00:00.000Z"),
                base::Json::array({MediaBlock(block, "image", "$BASE/files/v1.png?sig=2")}));
  fake->ResetCounts();
  // This is 2026-01-01 UTC, before both edit times in March, so the page is listed as changed and
  // its record is handled again. The file count of 0 therefore shows that the attachment itself
  // was recognised as unchanged.
  runToDir(base::Time::FromUnix(1767225600));
  EXPECT_EQ(fake->Count("/files/"), 0);
  // The image is replaced: fetched anew over the old file.
  fake->PutItem(PageItem(page, "Pic", Workspace(), "2026-03-03T10:00:00.000Z"),
                base::Json::array({MediaBlock(block, "image", "$BASE/files/v2.png?sig=3")}));
  runToDir(base::Time::FromUnix(1767225600));
  // The address now differs before the query as well. The size going from 3000 to 4000 shows that
  // the old file at the same path was overwritten.
  EXPECT_EQ(std::filesystem::file_size(file), 4000u);
}

class NotionRender : public NotionSyncRun {};

TEST_F(NotionRender, BlockTable) {
  notionItem it;
  it.ID = "60000000000040008000000000000001";
  it.Title = "T: x";
  it.ObjectType = "page";
  it.ParentType = "database_id";
  it.LastEditedTime = *base::ParseRFC3339("2026-03-01T10:00:00.123Z");
  // Covers the front matter rules: Due Date becomes the key Due_Date, the value "a: b" is quoted
  // because of its colon, and the title property and the empty text are left out.
  it.Properties = *base::JsonParse(R"X({"Due Date":{"type":"date","date":{"start":"2026-01-01"}},
      "Status":{"type":"select","select":{"name":"a: b"}},"Name":{"type":"title","title":[{"plain_text":"T"}]},
      "Empty":{"type":"rich_text","rich_text":[]}})X");
  auto j = [](std::string_view s) { return *base::JsonParse(s); };
  std::vector<base::Json> blocks = {
      j(R"X({"id":"b1","type":"toggle","toggle":{"rich_text":[{"plain_text":"Title"}]},"children":[
          {"id":"b2","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"one"}]}},
          {"id":"b3","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"two"}]}}]})X"),
      j(R"X({"id":"b4","type":"bulleted_list_item","bulleted_list_item":{"rich_text":[{"plain_text":"outer"}]},"children":[
          {"id":"b5","type":"bulleted_list_item","bulleted_list_item":{"rich_text":[{"plain_text":"inner"}]}}]})X"),
      j(R"X({"id":"b6","type":"table","table":{"table_width":2},"children":[
          {"id":"b7","type":"table_row","table_row":{"cells":[[{"plain_text":"a"}],[{"plain_text":"b"}]]}},
          {"id":"b8","type":"table_row","table_row":{"cells":[[{"plain_text":"c"}],[{"plain_text":"d"}]]}}]})X"),
      j(R"X({"id":"b9","type":"to_do","to_do":{"checked":true,"rich_text":[{"plain_text":"done"}]}})X"),
      j(R"X({"id":"c1","type":"child_page","child_page":{"title":""}})X"),
      j(R"X({"id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","type":"child_page","child_page":{"title":"Out"}})X"),
      j(R"X({"id":"c2","type":"new_kind"})X"),
      j(R"X({"id":"c3","type":"code","code":{"language":"py","rich_text":[{"plain_text":"x = '```'"}]}})X"),
  };
  // c1 has a local path and a title here although its block carries an empty one. The other child
  // page is in neither map.
  PathMap paths = {{"c1", {"Folder/Child (1) c1", "Folder/Child (1)", false}}};
  TitleMap titles = {{"c1", "Child"}};
  // Default dependencies are enough, because rendering works on the blocks passed in and makes no
  // requests.
  NotionSyncer s(NotionSyncerDeps{});
  std::vector<notionAttachment> atts;
  const std::string md = s.processBlocks(blocks, "Dir", paths, titles, it, &atts);
  // The whole text is compared, blank lines included. The fraction .123 of the edit time is
  // dropped. The table has no header row, so an empty one is put above its two rows. c1 links to
  // its encoded local path, the unknown page to its web address. The code contains three
  // backticks, so its fence has four.
  EXPECT_EQ(md,
            "---\nsource: notion\nnotion_id: 60000000000040008000000000000001\ntitle: \"T: x\"\n"
            "last_edited_time: 2026-03-01T10:00:00Z\nDue_Date: 2026-01-01\nStatus: \"a: b\"\n---\n\n"
            "<details><summary>Title</summary>\n\none\n\ntwo\n\n</details>\n\n"
            "- outer\n- inner\n"
            "|\u0020|\u0020|\n| --- | --- |\n| a | b |\n| c | d |\n\n"
            "- [x] done\n"
            "[Child](Folder/Child%20%281%29%20c1.md)\n\n"
            "[Out](https://www.notion.so/aaaaaaaabbbbccccddddeeeeeeeeeeee)\n\n"
            "[new_kind]\n\n"
            "````py\nx = '```'\n````");
  EXPECT_TRUE(atts.empty());
  // Stored pages render through the exported entry.
  EXPECT_EQ(
      *RenderPageDataToMarkdown(
          R"X({"item":{"id":"x","title":"t","last_edited_time":"2026-01-01T00:00:00Z","object_type":"page","parent_type":"workspace"}})X",
          {}, {}),
      "");
  auto db = RenderPageDataToMarkdown(
      R"X({"item":{"id":"x","title":"DB","last_edited_time":"2026-01-01T00:00:00Z","object_type":"data_source","parent_type":"workspace","properties":{"B|x":{"type":"number"},"A":{"type":"title"}}}})X",
      {}, {});
  ASSERT_TRUE(db.ok());
  EXPECT_NE(db->find("type: data_source\n"), std::string::npos);
  // The properties are listed by name, so A comes before B|x although it is second in the input.
  // The bar is escaped because it would otherwise start a new column.
  EXPECT_NE(db->find("| A | title |\n| B\\|x | number |\n"), std::string::npos) << *db;
  auto bad = RenderPageDataToMarkdown("not json", {}, {});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 looks at the start of the text alone, which makes this a prefix test.
  // The rest of the message is the parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("notion unmarshal page data: ", 0), 0u);
}

class NotionListing : public NotionSyncRun {};

TEST_F(NotionListing, IncrementalStopsAtFirstUnchanged) {
  empty();
  // Five pages, a minute apart; the cache holds them all.
  for (int i = 0; i < 5; ++i) {
    // The index goes into the id, the title and the minute: P0 was edited at 10:00 and P4 at
    // 10:04.
    fake->PutItem(PageItem(base::Format("7000000%d-0000-4000-8000-000000000000", i), base::Format("P%d", i),
                           Workspace(), base::Format("2026-03-01T10:0%d:00.000Z", i)),
                  base::Json::array());
  }
  auto s = syncer();
  auto all = s->listAllItems(base::Context::Background());
  ASSERT_TRUE(all.ok());
  // The incremental listing below builds its full list on this cache, so it has to be saved first.
  s->saveItemCache(*all);
  // Newer than 10:02:30: P4 and P3, newest first; a page size of one item
  // would need more requests, but the listing stops at P2.
  fake->ResetCounts();
  // The result is a pair: first holds the changed items, second the full list after merging them
  // with the cache. P4 at 10:04 and P3 at 10:03 are newer than 10:02:30, while P2 at 10:02 ends
  // the listing.
  auto r = s->listChangedItems(base::Context::Background(), *base::ParseRFC3339("2026-03-01T10:02:30Z"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_EQ(r->first[0].Title, "P4");
  EXPECT_EQ(r->first[1].Title, "P3");
  EXPECT_EQ(r->second.size(), 5u);
  EXPECT_EQ(fake->Count("/v1/search"), 1);
  // A page moved to the trash is not listed and does not stop the listing;
  // its cached copy stays in the full list.
  base::Json trashed = PageItem("70000004-0000-4000-8000-000000000000", "P4", Workspace(), "2026-03-01T11:00:00.000Z");
  // At 11:00 the trashed page is the newest of all, so it is met before any page that should be
  // listed.
  trashed["in_trash"] = true;
  fake->PutItem(trashed, base::Json::array());
  fake->PutItem(PageItem("70000009-0000-4000-8000-000000000000", "New", Workspace(), "2026-03-01T10:30:00.000Z"),
                base::Json::array());
  auto t = s->listChangedItems(base::Context::Background(), *base::ParseRFC3339("2026-03-01T10:02:30Z"));
  ASSERT_TRUE(t.ok());
  // The two are New at 10:30 and P3, which is still newer than the given time.
  ASSERT_EQ(t->first.size(), 2u);
  EXPECT_EQ(t->first[0].Title, "New");
  // The five cached items, P4 among them, plus New, which is appended at the end.
  EXPECT_EQ(t->second.size(), 6u);
  EXPECT_EQ(t->second.back().Title, "New");
  // Without a cache the listing is a full one.
  std::filesystem::remove(dir.path() / "notion-items-1.json");
  auto full = s->listChangedItems(base::Context::Background(), *base::ParseRFC3339("2026-03-01T10:02:30Z"));
  ASSERT_TRUE(full.ok());
  // The given time plays no part now: P0 to P2 are older and still listed. The five are P0 to P3
  // and New; the trashed P4 is gone, since its cached copy was the one thing that kept it.
  EXPECT_EQ(full->first.size(), 5u);
  EXPECT_EQ(full->second.size(), 5u);
}

TEST_F(NotionListing, PagingAndParseErrors) {
  empty();
  for (int i = 0; i < 250; ++i) {
    fake->PutItem(PageItem(base::Format("%08x-0000-4000-8000-000000000000", 0x71000000 + i), "P", Workspace()),
                  base::Json::array());
  }
  auto all = syncer()->listAllItems(base::Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 250u);
  // A search answers with at most 100 items, so 250 take requests of 100, 100 and 50.
  EXPECT_EQ(fake->Count("/v1/search"), 3);
  // Status 200 gets past the check for API errors, so the failure has to come from parsing the
  // body.
  fake->Fail("/v1/search", 200, "not json");
  auto bad = syncer()->listAllItems(base::Context::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("notion parse search: ", 0), 0u);
}

class NotionServiceTest : public NotionServiceFixture {};

TEST_F(NotionServiceTest, Settings) {
  notion::NotionConfig c;
  c.SourceID = 7;
  c.AccessToken = " ntn_ab\tc\nd ";
  c.AutoSync = true;
  c.IntervalMin = 15;
  ASSERT_TRUE(svc->SaveConfig(ctx, &c).ok());
  // SaveConfig cleans the token in the caller's struct too. White space is removed inside the
  // token as well as at its ends, as a pasted token may contain line breaks.
  EXPECT_EQ(c.AccessToken, "ntn_abcd");
  auto got = svc->GetConfig(ctx, 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AccessToken, "ntn_abcd");
  EXPECT_TRUE(got->AutoSync);
  EXPECT_EQ(got->IntervalMin, 15);
  EXPECT_EQ(*configs->Get(ctx, "notion:7:token"), "");  // sealed: no plain row
  // Text that is no number, zero and a negative value each read back as the default of 60 minutes,
  // so a damaged row cannot lead to an interval of zero.
  for (const char* bad : {"abc", "0", "-5"}) {
    ASSERT_TRUE(configs->Set(ctx, "notion:7:interval", bad).ok());
    EXPECT_EQ(svc->GetConfig(ctx, 7)->IntervalMin, 60) << bad;
  }
  // These values read as off, "true" and "yes" included. The migration test shows "1" as the
  // stored form for on.
  for (const char* off : {"true", "yes", "0"}) {
    ASSERT_TRUE(configs->Set(ctx, "notion:7:auto_sync", off).ok());
    EXPECT_FALSE(svc->GetConfig(ctx, 7)->AutoSync) << off;
  }
}

TEST_F(NotionServiceTest, TestConnection) {
  // Blanks are trimmed before the check, so a token of spaces counts as empty and not as badly
  // formed.
  EXPECT_EQ(svc->TestConnection(ctx, "  ").error().message(), "notion access token is empty");
  EXPECT_EQ(svc->TestConnection(ctx, "abc").error().message(),
            "notion access token format is invalid; expected a token starting with \"secret_\" or \"ntn_\"");
  auto n = svc->TestConnection(ctx, fake->token());
  ASSERT_TRUE(n.ok()) << n.error().message();
  // On success the value is the number of items the token can see: 30 pages and the database.
  EXPECT_EQ(*n, 31);
  // The prefix is valid, so the format check passes and the refusal comes from the service's 401.
  auto wrong = svc->TestConnection(ctx, "secret_wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("notion test connection failed: notion api error 401", 0), 0u);
}

TEST_F(NotionServiceTest, StatesAndWindow) {
  // A source that has not run yet gives a successful result with no state in it. The star unwraps
  // the result, and the check is on the optional inside.
  EXPECT_FALSE(*svc->GetSyncState(ctx, 1));
  EXPECT_EQ(svc->SyncToDir(ctx, 1, root.string()).error().message(), "notion access token not configured");
  account();
  const base::Time before = base::Now();
  ASSERT_TRUE(svc->SyncToDir(ctx, 1, root.string()).ok());
  auto s = state();
  EXPECT_EQ(s.LastSyncCount, 30);
  EXPECT_EQ(s.TotalSynced, 30);
  EXPECT_EQ(s.ItemCount, 31);
  EXPECT_GE(s.LastSyncAt, before.Unix());
  // A failed run keeps the window and records its error.
  fake->Fail("/v1/search", 500, "boom", 10);
  auto failed = svc->SyncToDir(ctx, 1, root.string());
  ASSERT_FALSE(failed.ok());
  auto f = state();
  // LastSyncAt has to stay at the last good run. If a failed run moved it forward, edits made
  // before the failure could fall outside the next window.
  EXPECT_EQ(f.LastSyncAt, s.LastSyncAt);
  EXPECT_EQ(f.LastSyncCount, 0);
  EXPECT_EQ(f.TotalSynced, 0);
  EXPECT_EQ(f.LastSyncError, "notion list items: notion api error 500: boom");
  fake->ClearFaults();
  svc->ResetSyncState(ctx, 1);
  // The stored text is compared as a whole, so key order and the omission of unset fields matter.
  // Without a last sync time the next run has no window to start from.
  EXPECT_EQ(*configs->Get(ctx, "notion:1:sync_state"), R"X({"status":"idle","total_synced":0})X");
}

TEST_F(NotionServiceTest, OneRunPerSource) {
  account(1);
  account(2);
  // Holds the first run inside its search long enough for the checks below to find it still
  // running.
  fake->Stall("/v1/search", 800);
  std::thread first([&] { EXPECT_TRUE(svc->SyncToDir(ctx, 1, root.string()).ok()); });
  // The thread may not have entered the run yet; without this wait the second call could become
  // the first.
  base::testing::WaitUntil([&] { return svc->IsSyncing(1); }, 5s, 5ms);
  auto second = svc->SyncToDir(ctx, 1, root.string());
  ASSERT_FALSE(second.ok());
  // The second call is refused at once and does not queue behind the first.
  EXPECT_EQ(second.error().message(), "sync already in progress for source 1");
  auto during = svc->GetSyncState(ctx, 1);
  ASSERT_TRUE(during.ok() && *during);
  EXPECT_EQ((*during)->Status, "syncing");
  // Another source runs meanwhile.
  EXPECT_TRUE(svc->SyncToDir(ctx, 2, (dir.path() / "virtual" / "2").string()).ok());
  // The state of source 1 is final only after its run has returned, so the checks below wait for
  // it.
  first.join();
  fake->Stall("/v1/search", 0);
  EXPECT_FALSE(svc->IsSyncing(1));
  EXPECT_EQ(state(1).LastSyncCount, 30);
}

TEST_F(NotionServiceTest, Migration) {
  // Sets up the older layout, in which one account lives under keys without a source id.
  // notion_source_id says which source the values belong to, here 12.
  ASSERT_TRUE(configs->SetEncrypted(ctx, "notion_access_token", base::AsBytes("secret_legacy")).ok());
  ASSERT_TRUE(configs->Set(ctx, "notion_source_id", "12").ok());
  ASSERT_TRUE(configs->Set(ctx, "notion_auto_sync", "1").ok());
  ASSERT_TRUE(configs->Set(ctx, "notion_sync_state", R"X({"status":"idle","total_synced":3})X").ok());
  svc->Init();
  // The migration goes on after Init returns, so the test polls until the old source id has been
  // emptied before it reads the new keys.
  base::testing::WaitUntil(
      [&] { return configs->Get(ctx, "notion_source_id").ok() && configs->Get(ctx, "notion_source_id")->empty(); }, 5s,
      5ms);
  auto c = svc->GetConfig(ctx, 12);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessToken, "secret_legacy");
  EXPECT_TRUE(c->AutoSync);
  EXPECT_EQ(svc->GetSyncState(ctx, 12)->value().TotalSynced, 3);
  auto legacy = configs->GetEncrypted(ctx, "notion_access_token");
  // The old token may be gone in three ways: a read error, no value, or an empty value. Each is
  // accepted.
  EXPECT_TRUE(!legacy.ok() || !*legacy || (*legacy)->view().empty());
}

// The store with sealed writes refused.
class sealRefusingConfigs : public config::ConfigRepo {
 public:
  // Passes its calls on to the wrapped store, apart from SetEncrypted, which fails. Reads and
  // plain writes keep working, so a migration gets as far as storing the token and stops there.
  explicit sealRefusingConfigs(std::shared_ptr<config::ConfigRepo> in) : in_(std::move(in)) {}
  base::Result<std::string> Get(const base::Context& c, const std::string& k) override { return in_->Get(c, k); }
  base::Status Set(const base::Context& c, const std::string& k, const std::string& v) override {
    return in_->Set(c, k, v);
  }
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& c, const std::string& k) override {
    return in_->GetEncrypted(c, k);
  }
  base::Status SetEncrypted(const base::Context&, const std::string&, base::ByteView) override {
    return base::Error("disk full");
  }
  base::Status Delete(const base::Context& c, const std::string& k) override { return in_->Delete(c, k); }
  base::Status DeleteUnencrypted(const base::Context& c, const std::string& k) override {
    return in_->DeleteUnencrypted(c, k);
  }
  base::Result<bool> HasKey(const base::Context& c, const std::string& k) override { return in_->HasKey(c, k); }

 private:
  std::shared_ptr<config::ConfigRepo> in_;
};

TEST_F(NotionServiceTest, MigrationKeepsLegacyTokenWhenNotStored) {
  // Written straight to the inner store, because the wrapper would refuse this sealed write too.
  ASSERT_TRUE(configs->SetEncrypted(ctx, "notion_access_token", base::AsBytes("secret_legacy")).ok());
  ASSERT_TRUE(configs->Set(ctx, "notion_source_id", "12").ok());
  NotionServiceDeps d;
  d.configRepo = std::make_shared<sealRefusingConfigs>(configs);
  d.sourceRepo = sources;
  d.sourceService = sourceSvc;
  d.dataDir = dir.path().string();
  d.apiURL = fake->base();
  // Capturing starts before the service exists, so that the line logged by the migration cannot be
  // missed.
  base::testing::CaptureLog log;
  auto refusing = NewNotionService(std::move(d));
  refusing->Init();
  base::testing::WaitUntil([&] { return log.Count("legacy keys kept") > 0; }, 5s, 5ms);
  EXPECT_EQ(log.Count("legacy keys kept"), 1u);
  // The new copy of the token was not stored, so the old one is the last one left. Both it and the
  // source id must survive, or the account would be lost and a later start would have nothing to
  // migrate.
  auto legacy = configs->GetEncrypted(ctx, "notion_access_token");
  ASSERT_TRUE(legacy.ok() && *legacy);
  EXPECT_EQ(base::AsString((*legacy)->view()), "secret_legacy");
  EXPECT_EQ(*configs->Get(ctx, "notion_source_id"), "12");
}

TEST_F(NotionServiceTest, AccountsAndSetup) {
  auto none = svc->AutoSetup(ctx, "Work", {});
  // No repository: the source service refuses the source.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("create notion source: ", 0), 0u);
  source::Source folder;
  folder.Path = "/home/u/docs";
  folder.Name = "docs";
  folder.Retention = "smart";
  ASSERT_TRUE(sources->Create(ctx, &folder).ok());
  // Deletion checks the type of the source first, so the id of an ordinary folder cannot remove
  // that backup source through this service.
  EXPECT_EQ(svc->DeleteAccount(ctx, folder.ID).error().message(),
            base::Format("source %d is not a notion source", folder.ID));
  source::Source n;
  n.Path = "notion://Work";
  n.Name = "Work";
  n.SourceType = "notion";
  n.Retention = "smart";
  ASSERT_TRUE(sources->Create(ctx, &n).ok());
  auto again = svc->AutoSetup(ctx, "Work", {"/repo"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, n.ID);
  auto accounts = svc->ListAccounts(ctx);
  ASSERT_TRUE(accounts.ok());
  // The folder source created above is not counted, as only Notion sources are accounts.
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].Status, "never");
  account(n.ID);
  // Gives the account a token and a local tree, so that the deletion has both to remove.
  std::filesystem::create_directories(dir.path() / "virtual" / std::to_string(n.ID));
  ASSERT_TRUE(svc->DeleteAccount(ctx, n.ID).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "virtual" / std::to_string(n.ID)));
  EXPECT_TRUE(svc->GetConfig(ctx, n.ID)->AccessToken.empty());
  // An id that does not exist is no error, so deleting an account twice is harmless.
  EXPECT_TRUE(svc->DeleteAccount(ctx, 999).ok());
}

TEST_F(NotionServiceTest, ParentTitles) {
  account();
  // With no ids to look up the answer is empty, not an empty map.
  EXPECT_FALSE(svc->FetchParentTitles(ctx, 1, {}));
  const auto pages = fake->Pages();
  // The second id matches no item. It is left out of the map and does not spoil the lookup of the
  // first.
  auto maps = svc->FetchParentTitles(ctx, 1, {pages[0].first, "ffffffffffffffffffffffffffffffff"});
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->count(pages[0].first), 1u);
  EXPECT_EQ(maps->at(pages[0].first), pages[0].second);
  EXPECT_EQ(maps->count("ffffffffffffffffffffffffffffffff"), 0u);
  // A database: the page request answers 404 (not retried), then the
  // database request gives the title.
  auto items = syncer()->listAllItems(ctx);
  ASSERT_TRUE(items.ok());
  std::string db;
  for (const auto& it : *items) {
    // Pages() supplies pages, so the database id is taken from a full listing.
    if (it.IsDatabase()) db = it.ID;
  }
  ASSERT_FALSE(db.empty());
  fake->ResetCounts();
  auto dbTitles = svc->FetchParentTitles(ctx, 1, {db});
  ASSERT_TRUE(dbTitles);
  EXPECT_EQ(dbTitles->at(db), "Database 1");
  EXPECT_EQ(fake->Count("/v1/pages/"), 1);
  EXPECT_EQ(fake->Count("/v1/databases/"), 1);
}

}  // namespace
}  // namespace tarnel::datasync::testing
