/*
 * Checks the helpers behind the Notion viewer without a server, source folder or network: tree
 * building and lookup, candidate paths, parsing of ids and snapshot parameters, file names with
 * their download headers, block nesting and content fingerprints. The tree tests build item lists
 * with nvItem and nvID, pass them to buildNotionPageTree and compare the titles level by level.
 * Each test makes its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/base/json.h"

namespace tarnel::api {
namespace {

// A non-empty parent with the default parent type becomes a page_id parent, so a workspace parent
// combined with an id cannot be made here and must be set afterwards. The fixed edit time keeps
// the JSON output predictable.
notion::NotionItemExport nvItem(std::string id, std::string title, std::string parent = "",
                                std::string parentType = "workspace", std::string type = "page") {
  notion::NotionItemExport it;
  it.ID = std::move(id);
  it.Title = std::move(title);
  it.ParentType = parent.empty() ? "workspace" : (parentType == "workspace" ? "page_id" : parentType);
  it.ParentID = std::move(parent);
  it.ObjectType = std::move(type);
  it.LastEditedTime = base::Time::FromUnix(1700000000);
  return it;
}

// Pads the number with "a" to 32 characters, which keeps it a valid hexadecimal id: 12 gives
// thirty times "a" and then "12".
std::string nvID(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

// Lists direct children only, in tree order, so a comparison checks both placement and sorting of
// one level.
std::vector<std::string> titlesOf(const notionPageTreeNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.Children) out.push_back(c->Title);
  return out;
}

TEST(NotionTree, SortsByChildrenThenRootCollation) {
  std::vector<notion::NotionItemExport> items = {
      nvItem(nvID(1), "Zebra"), nvItem(nvID(2), "banana"), nvItem(nvID(3), "Äpfel"),        nvItem(nvID(4), "Apfel"),
      nvItem(nvID(5), "中文"),  nvItem(nvID(6), "parent"), nvItem(nvID(7), "kid", nvID(6)),
  };
  auto root = buildNotionPageTree(items);
  // The node with children first; then A, Ä, b, Z; Han after Latin.
  EXPECT_EQ(titlesOf(*root), (std::vector<std::string>{"parent", "Apfel", "Äpfel", "banana", "Zebra", "中文"}));
  // The root is a made-up node that stands for the workspace and matches none of the items.
  EXPECT_EQ(root->ID, "root");
  EXPECT_EQ(root->ObjectType, "workspace");
  auto j = ToJson(*root->Children[0]);
  // This is Unix time 1700000000, set by nvItem, written in UTC.
  EXPECT_EQ(j["last_edited_time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["children"][0]["title"], "kid");
  // A leaf leaves the key out altogether instead of carrying an empty array.
  EXPECT_FALSE(j["children"][0].contains("children"));
  EXPECT_EQ(j["child_dir"], "parent");
}

// However odd the parent data, no item may vanish: those without a usable parent must appear
// directly below the root.
TEST(NotionTree, PlacesOrphansWorkspaceChildrenAndLoops) {
  std::vector<notion::NotionItemExport> items = {
      nvItem(nvID(1), "orphan", nvID(99)),  // parent not in the list
      nvItem(nvID(2), "top"),               //
      nvItem(nvID(3), "ws", nvID(2)),       // workspace parent type wins over the id
      nvItem(nvID(4), "self", nvID(4)),     // its own parent
      nvItem(nvID(5), "loopA", nvID(6)),    // A -> B -> A
      nvItem(nvID(6), "loopB", nvID(5)),
      nvItem(nvID(7), "under loop", nvID(5)),  // hangs below a loop member
  };
  // Set by hand because nvItem would turn this parent into a page_id one.
  items[2].ParentType = "workspace";
  auto root = buildNotionPageTree(items);
  auto top = titlesOf(*root);
  // Membership is tested instead of order, since sorting is covered by the test above.
  for (const char* t : {"orphan", "top", "ws", "self", "loopA", "loopB"}) {
    EXPECT_NE(std::find(top.begin(), top.end(), t), top.end()) << t;
  }
  const auto* a = findTreeNode(*root, nvID(5));
  ASSERT_NE(a, nullptr);
  // Both loop members move to the top level, so loopA keeps only its ordinary child and loopB is
  // not below it.
  EXPECT_EQ(titlesOf(*a), (std::vector<std::string>{"under loop"}));
  // Seven items went in and seven are counted: none is lost or placed twice, and the root is not
  // included.
  EXPECT_EQ(countTreeNodes(*root), 7);
  EXPECT_EQ(findTreeNode(*root, "missing"), nullptr);
}

TEST(NotionTree, CandidatesAndSnapshotParameter) {
  std::vector<notion::NotionItemExport> items = {
      nvItem(nvID(1), "Page"),
      nvItem(nvID(2), "DB", "", "workspace", "database"),
      nvItem(nvID(3), "Row", nvID(2), "database_id"),
  };
  auto page = notionPageCandidates(items, nvID(1));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  // A page can lie in a folder of its own name, with the id in the file name; the database below
  // has a single candidate, the README in its folder.
  EXPECT_EQ((*page)[1], "Page/Page " + nvID(1) + ".json");
  auto db = notionPageCandidates(items, nvID(2));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db, (std::vector<std::string>{"DB/README.json"}));
  auto missing = notionPageCandidates(items, nvID(9));
  EXPECT_EQ(missing.error().message(), "page " + nvID(9) + " not found in item cache");

  // Values of up to 15 digits are multiplied by 1000 and those of 16 digits are kept, with
  // 999999999999999 as the last one scaled. Zero, negative, non-numeric and empty input all give
  // 0, which handleNotionPage treats as no snapshot.
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"1700000000000", 1700000000000000},     // 13 digits: milliseconds
      {"1700000000000000", 1700000000000000},  // 16 digits: microseconds
      {"999999999999999", 999999999999999000}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(notionSnapshotParam(c.in), c.want) << c.in;

  // Dashes are removed and letters lower-cased. The two inputs after it are refused, one for being
  // a path element and one for a single non-hexadecimal digit in an otherwise full-length id.
  EXPECT_EQ(normalizeNotionPageID("AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA").value_or(""), std::string(32, 'a'));
  EXPECT_FALSE(normalizeNotionPageID(".."));
  EXPECT_FALSE(normalizeNotionPageID(std::string(31, 'a') + "g"));
}

TEST(NotionTree, FileNamesAndDownloadHeaders) {
  struct Case {
    std::string in, want;
  } names[] = {
      {"a/b:c?d", "a_b_c_d"}, {"...", "_"},           {"..", "_"}, {" . ", "_"}, {"", ""},
      {"name. ", "name"},     {".hidden", ".hidden"},
  };
  for (const auto& c : names) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
  EXPECT_EQ(toASCIIFilename("计划"), "export");
  EXPECT_EQ(toASCIIFilename(" My Page "), "My Page");
  EXPECT_EQ(contentDisposition("My Page", "My Page", ".md"), "attachment; filename=\"My Page.md\"");
  // Each of the two characters takes three bytes in UTF-8, hence six escapes before the extension.
  EXPECT_EQ(contentDisposition("export", "计划", ".pdf"),
            "attachment; filename=\"export.pdf\"; filename*=UTF-8''%E8%AE%A1%E5%88%92.pdf");
  // The plain name drops the special character while the full one has an underscore, so both forms
  // are sent.
  EXPECT_EQ(contentDisposition("ab", "a_b", ".md"), "attachment; filename=\"ab.md\"; filename*=UTF-8''a_b.md");
}

TEST(NotionTree, NestsFlatBlocksAndFingerprints) {
  auto block = [](const std::string& id, const std::string& parent) {
    base::Json b = {{"id", id}, {"type", "paragraph"}};
    if (!parent.empty()) b["parent"] = {{"type", "block_id"}, {"block_id", parent}};
    return b;
  };
  // A chain of three levels plus a block without an id, which must be dropped; the single
  // top-level result below shows both.
  std::vector<base::Json> flat = {block("t", ""), block("l", "t"), block("p", "l"), base::Json{{"type", "x"}}};
  auto nested = nestBlocks(flat);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["id"], "t");
  EXPECT_EQ(nested[0]["children"][0]["id"], "l");
  EXPECT_EQ(nested[0]["children"][0]["children"][0]["id"], "p");

  // The second text differs from the first in title, edit stamp and key order, which must not
  // count; the third differs in the block value t, which must.
  const std::string a = R"({"item":{"title":"A"},"blocks":[{"id":"1","last_edited_time":"x","t":1}]})";
  const std::string b = R"({"item":{"title":"B"},"blocks":[{"t":1,"id":"1","last_edited_time":"y"}]})";
  const std::string c = R"({"item":{"title":"A"},"blocks":[{"id":"1","t":2}]})";
  EXPECT_EQ(notionContentFingerprint(a), notionContentFingerprint(b));  // stamps, title, key order
  EXPECT_NE(notionContentFingerprint(a), notionContentFingerprint(c));
  // Text that does not parse still needs a fingerprint that follows its content.
  EXPECT_NE(notionContentFingerprint("not json"), notionContentFingerprint("not json!"));
}

}  // namespace
}  // namespace tarnel::api
