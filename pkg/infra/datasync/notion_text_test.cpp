// The pure helpers: names, YAML scalars, link targets, rich text, values out
// of JSON, property values, the path map and the item records.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::datasync {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid JSON.
base::Json J(std::string_view s) { return *base::JsonParse(s); }

// Replacements are not merged: the four marks that end the fourth input give four underscores. The
// long ASCII name is cut at exactly 200 bytes, while the accented one ends at 199 because the cut
// may not split a character.
TEST(NotionText, SanitizeName) {
  const std::string longName(250, 'a');
  std::string longUTF8;
  for (int i = 0; i < 100; ++i) longUTF8 += "é";  // 200 bytes
  longUTF8 = "x" + longUTF8;                      // 201 bytes: the cut falls inside a character
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a/b:c?d  ", "a_b_c_d"},
      {"   ", "Untitled"},
      {"", "Untitled"},
      {"x\\y<z>\"|*", "x_y_z____"},
      {"tab\there\x01\x7f", "tab_here__"},
      {"..", "_"},
      {".", "_"},
      {"...", "_"},
      {"a.b", "a.b"},
      {longName, std::string(200, 'a')},
      {longUTF8, "x" + longUTF8.substr(1, 198)},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(NotionText, YamlEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Plain title 42", "Plain title 42"},
      {"a: b", "\"a: b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash: x", "\"back\\\\slash: x\""},
      {"- item", "\"- item\""},
      {"?q", "\"?q\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"", "\"\""},
      {"two\nlines", "\"two\\nlines\""},
      {"<script>", "\"\\u003cscript\\u003e\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlEscape(c.in), c.want) << c.in;
}

// Accepted targets keep their spelling and lose only the outer spaces. The mixed-case script link
// with a leading space shows that trimming and lower-casing come before the prefix test. The data
// link has no rule of its own: it fails because no accepted prefix matches.
TEST(NotionText, Hrefs) {
  EXPECT_EQ(sanitizeMarkdownHref("  https://Example.com/A  "), "https://Example.com/A");
  EXPECT_EQ(sanitizeMarkdownHref("HTTP://x"), "HTTP://x");
  EXPECT_EQ(sanitizeMarkdownHref("mailto:a@b"), "mailto:a@b");
  EXPECT_EQ(sanitizeMarkdownHref("tel:123"), "tel:123");
  EXPECT_EQ(sanitizeMarkdownHref("#anchor"), "#anchor");
  EXPECT_EQ(sanitizeMarkdownHref("javascript:alert(1)"), "");
  EXPECT_EQ(sanitizeMarkdownHref(" JavaScript:alert(1)"), "");
  EXPECT_EQ(sanitizeMarkdownHref("data:text/html,x"), "");
  EXPECT_EQ(sanitizeMarkdownHref(""), "");
  // Targets cannot end the link early.
  EXPECT_EQ(encodeLinkTarget("https://a/b c)(<x>"), "https://a/b%20c%29%28%3Cx%3E");
}

TEST(NotionText, RichText) {
  const base::Json block = J(R"X({"paragraph":{"rich_text":[
    {"plain_text":"bold it","annotations":{"bold":true,"italic":true}},
    {"plain_text":" link","href":"javascript:alert(1)"},
    {"plain_text":"ok","href":"https://example.com/a b"},
    {"plain_text":"<b>x</b> & [y](z)"},
    {"plain_text":"a`b","annotations":{"code":true}}
  ]},"code":5})X");
  // The pieces join without separators, so the space before "link" comes from its own text. The
  // refused href leaves plain text, and the accepted one has its space encoded. "a`b" holds a run
  // of one backquote, so its fence has two, and it needs no padding because neither end is a
  // backquote.
  EXPECT_EQ(extractRichText(block, "paragraph.rich_text"),
            "***bold it*** link[ok](https://example.com/a%20b)&lt;b&gt;x&lt;/b&gt; &amp; \\[y\\](z)``a`b``");
  // Three ways to get nothing: a path without a dot, a first key that holds a number, and a
  // rich_text that is an object instead of an array.
  EXPECT_EQ(extractRichText(block, "paragraph"), "");
  EXPECT_EQ(extractRichText(block, "code.rich_text"), "");
  EXPECT_EQ(extractRichText(J(R"X({"paragraph":{"rich_text":{}}})X"), "paragraph.rich_text"), "");
}

TEST(NotionText, ExtractStringAndBool) {
  const base::Json j = J(R"X({"a":{"b":"text","c":true,"d":{"e":"deep"}},"s":"top"})X");
  EXPECT_EQ(extractString(j, "a.b"), "text");
  EXPECT_EQ(extractString(j, "a.d.e"), "deep");
  EXPECT_EQ(extractString(j, "a.b.zz"), "text");  // a string reached before the last key
  // The value exists but is a boolean, and extractString does not convert. The extractBool check
  // on a.b is the same rule the other way round.
  EXPECT_EQ(extractString(j, "a.c"), "");
  EXPECT_EQ(extractString(j, "x.y"), "");
  EXPECT_TRUE(extractBool(j, "a.c"));
  EXPECT_FALSE(extractBool(j, "a.b"));
  EXPECT_FALSE(extractBool(j, "nope.c"));
}

TEST(NotionText, PropertyValues) {
  // The key has no hyphens, because the relation branch strips them from the id before its lookup.
  // The second relation in the table has no title here and falls back to "12345678".
  const TitleMap titles = {{"aaaaaaaabbbbccccddddeeeeeeeeeeee", "Linked page"}};
  struct Case {
    std::string type, json, want;
  } cases[] = {
      {"title", R"X({"title":[{"plain_text":"A"},{"plain_text":"B"}]})X", "AB"},
      {"date", R"X({"date":{"start":"2026-01-01","end":"2026-01-02"}})X", "2026-01-01 → 2026-01-02"},
      {"date", R"X({"date":{"start":"2026-01-01","end":null}})X", "2026-01-01"},
      {"number", R"X({"number":1234567})X", "1.234567e+06"},
      {"number", R"X({"number":123456})X", "123456"},
      {"number", R"X({"number":2.5})X", "2.5"},
      {"number", R"X({"number":0.0001})X", "0.0001"},
      {"number", R"X({"number":0.00001})X", "1e-05"},
      {"number", R"X({"number":null})X", ""},
      {"checkbox", R"X({"checkbox":true})X", "true"},
      {"checkbox", R"X({})X", "false"},
      {"select", R"X({"select":{"name":"Open"}})X", "Open"},
      {"multi_select", R"X({"multi_select":[{"name":"a"},{"name":"b"}]})X", "a, b"},
      {"formula", R"X({"formula":{"type":"boolean","boolean":false}})X", ""},
      {"formula", R"X({"formula":{"type":"boolean","boolean":true}})X", "✓"},
      {"formula", R"X({"formula":{"type":"number","number":3}})X", "3"},
      {"relation", R"X({"relation":[{"id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},{"id":"12345678-9999"}]})X",
       "Linked page, 12345678"},
      {"rollup",
       R"X({"rollup":{"type":"array","array":[{"type":"title","title":[{"plain_text":"X"}]},{"type":"title","title":[{"plain_text":"Y"}]}]}})X",
       "X, Y"},
      {"rollup", R"X({"rollup":{"type":"number","number":4}})X", ""},
      {"unique_id", R"X({"unique_id":{"prefix":"T","number":7}})X", "T-7"},
      {"unique_id", R"X({})X", "0"},
      {"weird", R"X({"weird":"x"})X", ""},
  };
  // The number cases sit on both sides of each switch to scientific form: 123456 and 1234567,
  // 0.0001 and 0.00001. Many cases share a type, so a failure prints the JSON as well.
  for (const auto& c : cases) EXPECT_EQ(extractPropertyValue(J(c.json), c.type, titles), c.want) << c.type << c.json;
  // An array is refused before the type is looked at.
  EXPECT_EQ(extractPropertyValue(J("[1]"), "title", titles), "");
}

// The defaults describe a page at the top level, and every item gets the same edit time; a test
// sets other fields itself where it needs them.
notionItem item(const std::string& id, const std::string& title, const std::string& parentType = "workspace",
                const std::string& parent = "", const std::string& object = "page") {
  notionItem it;
  it.ID = id;
  it.Title = title;
  it.ParentType = parentType;
  it.ParentID = parent;
  it.ObjectType = object;
  it.LastEditedTime = base::Time::FromUnix(1767225600);
  return it;
}

// Pads to 32 hex digits, the length of an id without hyphens. The argument is decimal, so
// hexID(99) ends in "63".
std::string hexID(int n) { return base::Format("%032x", n); }

TEST(NotionTree, PathMap) {
  // No item in the list has the id outside; it appears only as a parent.
  const std::string a = hexID(1), b = hexID(2), c = hexID(3), db = hexID(4), outside = hexID(99);
  std::vector<notionItem> items = {
      item(b, "Same"),
      item(a, "Same"),
      item(c, "Child: one", "page_id", a),
      item(db, "DB", "workspace"),
      item(hexID(5), "Row", "database_id", db),
      item(hexID(6), "Orphan", "page_id", outside),
      item(hexID(7), "In block", "block_id", ""),
      item(hexID(8), "..", "workspace"),
      item(hexID(9), "Under dots", "page_id", hexID(8)),
  };
  // item() was left at its default type "page" for the DB entry. The index is tied to the order of
  // the list above, so a new entry before it must shift this too.
  items[3].ObjectType = "database";
  const PathMap m = buildPathMap(items);
  EXPECT_EQ(m.at(a).FilePath, "Same " + a);
  EXPECT_EQ(m.at(b).FilePath, "Same " + b);  // no counter suffix: the id keeps stems apart
  // The directory for children carries the title alone, while the item's own path ends in its id.
  EXPECT_EQ(m.at(a).ChildDir, "Same");
  EXPECT_TRUE(m.at(a).HasChildren);
  EXPECT_FALSE(m.at(b).HasChildren);
  // The colon is replaced in the file name, and the child lies under its parent's ChildDir.
  EXPECT_EQ(m.at(c).FilePath, "Same/Child_ one " + c);
  EXPECT_EQ(m.at(hexID(5)).FilePath, "DB/Row " + hexID(5));
  EXPECT_TRUE(m.at(db).HasChildren);
  // A parent that is not among the items still gets a directory, named by its bare id. The map
  // also holds an entry for that parent, with HasChildren false although an item lies beneath it.
  EXPECT_EQ(m.at(hexID(6)).FilePath, outside + "/Orphan " + hexID(6));
  EXPECT_EQ(m.at(outside).ChildDir, outside);
  EXPECT_FALSE(m.at(outside).HasChildren);
  // A block parent with an empty id leaves the page at the top level.
  EXPECT_EQ(m.at(hexID(7)).FilePath, "In block " + hexID(7));
  // The parent is titled "..", which becomes "_", so the child does not climb out of the tree.
  EXPECT_EQ(m.at(hexID(9)).FilePath, "_/Under dots " + hexID(9));
  // The same items in another order give the same map.
  std::vector<notionItem> rev(items.rbegin(), items.rend());
  const PathMap m2 = buildPathMap(rev);
  // The loop below walks only m, so an extra entry in m2 would go unnoticed without this size
  // check.
  ASSERT_EQ(m.size(), m2.size());
  for (const auto& [id, p] : m) {
    EXPECT_EQ(m2.at(id).FilePath, p.FilePath);
    EXPECT_EQ(m2.at(id).ChildDir, p.ChildDir);
  }
}

TEST(NotionTree, LoopsAndMalformedIDs) {
  const std::string a = hexID(1), b = hexID(2);
  // The first two items name each other as parent. The last two carry ids that are not hex: one as
  // its own id, one as its parent's.
  const PathMap m = buildPathMap({item(a, "A", "page_id", b), item(b, "B", "page_id", a),
                                  item("../../etc", "Evil", "workspace"), item(hexID(3), "C", "page_id", "../x")});
  // The item met again is placed at the top level; the other nests under it.
  EXPECT_EQ(m.at(a).FilePath, "A " + a);
  EXPECT_EQ(m.at(b).FilePath, "A/B " + b);
  // An item with a malformed id gets no entry at all, whereas a malformed parent id only moves its
  // item to the top level. A well-formed but unknown parent would have made a directory instead.
  EXPECT_EQ(m.count("../../etc"), 0u);
  EXPECT_EQ(m.at(hexID(3)).FilePath, "C " + hexID(3));
}

// The checks build on each other, since it and p change between them, so their order matters.
TEST(NotionTree, RecordPlacement) {
  notionItem it = item(hexID(1), "Page");
  pathInfo p{"Parent/Page " + hexID(1), "Parent/Page", false};
  EXPECT_EQ(pageJSONRelPath(p, false, it), "Parent/Page " + hexID(1) + ".json");
  // The true argument moves the record from beside the child directory to inside it.
  EXPECT_EQ(pageJSONRelPath(p, true, it), "Parent/Page/Page " + hexID(1) + ".json");
  it.CoverURL = "https://x/c";
  // A cover URL has the same effect with the argument false.
  EXPECT_EQ(pageJSONRelPath(p, false, it), "Parent/Page/Page " + hexID(1) + ".json");
  p.HasChildren = true;
  // Once the page has children, the record stays beside the directory, even with the argument true
  // and a cover set.
  EXPECT_EQ(pageJSONRelPath(p, true, it), "Parent/Page " + hexID(1) + ".json");
}

TEST(NotionTree, ItemRecordsAndLegacyKeys) {
  notionItem it = item(hexID(1), "T", "page_id", hexID(2));
  // The half second and the +02:00 offset must both survive into the text, so the time may not be
  // turned into UTC on the way.
  it.LastEditedTime = *base::ParseRFC3339("2026-03-01T10:00:00.5+02:00");
  it.Properties = J(R"X({"b":1,"a":2})X");
  const std::string text = encodeNotionJSON(notion::ToJson(it));
  // Compares the exact text: "b" stays ahead of "a", so keys are not sorted, and the empty URL
  // fields leave no keys behind.
  EXPECT_EQ(text,
            "{\"id\":\"" + hexID(1) +
                "\",\"title\":\"T\",\"last_edited_time\":\"2026-03-01T10:00:00.5+02:00\",\"parent_type\":\"page_id\","
                "\"parent_id\":\"" +
                hexID(2) + "\",\"object_type\":\"page\",\"properties\":{\"b\":1,\"a\":2}}");
  auto back = notion::ItemFromJson(J(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->LastEditedTime, it.LastEditedTime);
  // Legacy keys fill what the current ones leave empty.
  auto legacy = notion::ItemFromJson(J(R"X({"ID":"i","Title":"Old","LastEditedTime":"2025-01-01T00:00:00Z",
      "ParentType":"workspace","ObjectType":"page","URL":"u","CoverURL":"c","IconURL":"n","Properties":{"x":1}})X"));
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(legacy->ID, "i");
  EXPECT_EQ(legacy->Title, "Old");
  EXPECT_EQ(legacy->ParentType, "workspace");
  EXPECT_EQ(legacy->CoverURL, "c");
  EXPECT_EQ(legacy->IconURL, "n");
  EXPECT_TRUE(legacy->Properties.has_value());
  // Current keys do not consult the legacy ones.
  auto current = notion::ItemFromJson(J(R"X({"id":"n","title":"New","last_edited_time":"2025-01-01T00:00:00Z",
      "parent_type":"workspace","object_type":"page","Title":"Legacy"})X"));
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->Title, "New");
  // There is an id but no last_edited_time, so the legacy time is consulted, and its failure to
  // parse fails the whole item.
  auto bad = notion::ItemFromJson(J(R"X({"id":"n","LastEditedTime":"not a time"})X"));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(bad.error().message().rfind("notion unmarshal legacy item: ", 0), 0u) << bad.error().message();
}

TEST(NotionTree, ParseSearchResults) {
  auto page = parseNotionItem(J(R"X({"object":"page","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
      "last_edited_time":"bad","created_time":"2026-01-01T00:00:00.000Z",
      "parent":{"type":"database_id","database_id":"11111111-2222-3333-4444-555555555555"},
      "icon":{"type":"custom_emoji","custom_emoji":{"url":"https://x/e.png"}},
      "cover":{"type":"external","external":{"url":"https://x/c.jpg"}},
      "properties":{"Name":{"type":"title","title":[{"plain_text":"P"}]}}})X"));
  // Stops the test here when nothing was parsed, since the lines below dereference the result.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->ID, "aaaaaaaabbbbccccddddeeeeeeeeeeee");
  EXPECT_EQ(page->ParentID, "11111111222233334444555555555555");
  // The title comes from the property whose type is "title"; its key in this input is "Name".
  EXPECT_EQ(page->Title, "P");
  EXPECT_EQ(page->IconURL, "https://x/e.png");
  EXPECT_EQ(page->CoverURL, "https://x/c.jpg");
  // last_edited_time does not parse, so created_time takes its place.
  EXPECT_EQ(page->LastEditedTime, *base::ParseRFC3339("2026-01-01T00:00:00Z"));
  auto db = parseNotionItem(J(R"X({"object":"database","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
      "last_edited_time":"2026-01-01T00:00:00Z","title":[{"plain_text":"Two "},{"plain_text":"parts"}],
      "icon":{"type":"emoji","emoji":"x"},"parent":{"type":"workspace","workspace":true}})X"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Title, "Two parts");
  // An emoji icon has no URL, and a workspace parent has no id; both fields stay empty.
  EXPECT_EQ(db->IconURL, "");
  EXPECT_EQ(db->ParentID, "");
  // This item has a valid id and time, so in_trash alone drops it. The next one is dropped because
  // it has neither time.
  EXPECT_FALSE(parseNotionItem(J(R"X({"object":"page","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","in_trash":true,
      "last_edited_time":"2026-01-01T00:00:00Z"})X")));
  EXPECT_FALSE(parseNotionItem(J(R"X({"object":"page","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})X")));
  // Ids that would name files outside the tree are dropped.
  EXPECT_FALSE(parseNotionItem(J(R"X({"object":"page","id":"../../etc","last_edited_time":"2026-01-01T00:00:00Z"})X")));
  // Here a malformed parent id drops the whole item, while buildPathMap keeps such an item at the
  // top level.
  EXPECT_FALSE(parseNotionItem(J(R"X({"object":"page","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
      "last_edited_time":"2026-01-01T00:00:00Z","parent":{"type":"page_id","page_id":"../x"}})X")));
  auto untitled = parseNotionItem(J(R"X({"object":"page","id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
      "last_edited_time":"2026-01-01T00:00:00Z"})X"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->Title, "Untitled");
}

// A changed item whose id is already cached takes the old one's place; a new id goes to the end.
// So "three" comes last, although it is first in changed.
TEST(NotionTree, MergeItems) {
  std::vector<notionItem> cached = {item(hexID(1), "one"), item(hexID(2), "two")};
  std::vector<notionItem> changed = {item(hexID(3), "three"), item(hexID(1), "one again")};
  auto m = mergeItems(cached, changed);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Title, "one again");
  EXPECT_EQ(m[1].Title, "two");
  EXPECT_EQ(m[2].Title, "three");
}

}  // namespace
}  // namespace tarnel::datasync
