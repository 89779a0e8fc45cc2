// Fuzz target: Notion's answers: one result of a search listing as the
// sync reads it (title, icon, parents, properties), and the stored item
// and page records the viewer reads back.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/infra/datasync/notion.h"

// Parses the input as JSON once and hands that one value to each reader in turn, whatever its
// shape. Listing results and stored items and pages have properties checked; the other calls only
// have to return without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::datasync;
  auto j = base::fuzz::ParseJson(data, size);
  if (!j) return 0;
  if (auto item = parseNotionItem(*j)) {
    // A result without a usable id must come back as nullopt, not as an item with an empty ID.
    base::fuzz::Check(!item->ID.empty(), "a listed item has an id");
    std::vector<notionItem> items{*item};
    (void)buildPathMap(items);
    (void)marshalDatabaseJSON(*item);
  }
  (void)extractTitleFromProperties(base::JsonFind(*j, "properties"));
  (void)parseIconURL(base::JsonFind(*j, "icon"));
  // The second encoding is compared with the first, not with the input, so what the first read
  // drops or normalises is no failure.
  if (auto it = tarnel::notion::ItemFromJson(*j); it.ok()) {
    const std::string once = base::JsonEncode(tarnel::notion::ToJson(*it));
    auto back = tarnel::notion::ItemFromJson(*base::JsonParse(once));
    base::fuzz::Check(back.ok(), "a written item reads");
    base::fuzz::Check(base::JsonEncode(tarnel::notion::ToJson(*back)) == once, "an item keeps its value");
  }
  // Independent of the item check above: one input may pass both readers.
  if (auto page = tarnel::notion::PageDataFromJson(*j); page.ok()) {
    const std::string once = base::JsonEncode(tarnel::notion::ToJson(*page));
    auto back = tarnel::notion::PageDataFromJson(*base::JsonParse(once));
    base::fuzz::Check(back.ok(), "a written page record reads");
    base::fuzz::Check(base::JsonEncode(tarnel::notion::ToJson(*back)) == once, "a page record keeps its value");
  }
  (void)tarnel::notion::ItemsFromJson(*j);
  (void)tarnel::notion::SyncStateFromJson(*j);
  return 0;
}
