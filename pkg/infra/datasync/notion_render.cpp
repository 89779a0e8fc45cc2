// Page rendering to Markdown, the front matter and README texts, and the
// naming and completeness rules of attachment files.
//
// Every text that comes from the workspace is escaped for Markdown (no raw
// HTML, no forged links): the only tags written are our own `details` and
// `summary`, every link target not made here passes sanitizeMarkdownHref,
// and code is fenced with more backquotes than it holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::datasync {

std::string encodeRelTarget(std::string_view rel);  // notion_text.cpp

namespace {

// Pages on these hosts are players or viewers rather than files, so a media block that points
// there stays a link. isNonDownloadableURL lowers the URL before it searches, so entries must be
// in lower case to match.
constexpr std::string_view kEmbedHosts[] = {
    "youtube.com",      "youtu.be",       "www.youtube.com", "vimeo.com",        "player.vimeo.com",
    "open.spotify.com", "spotify.com",    "figma.com",       "www.figma.com",    "airtable.com",
    "www.airtable.com", "codepen.io",     "loom.com",        "www.loom.com",     "twitch.tv",
    "www.twitch.tv",    "soundcloud.com", "docs.google.com", "drive.google.com", "maps.google.com",
};

// These names serve also as JSON keys: extractMediaAttachment builds paths such as
// "image.file.url" from them.
bool isMediaType(const std::string& t) {
  return t == "file" || t == "image" || t == "video" || t == "audio" || t == "pdf";
}

// The order matters: the target is checked first and encoded after. A refused target comes out
// empty, which the bookmark branch of renderBlocks tests for.
std::string safeLinkTarget(const std::string& url) { return encodeLinkTarget(sanitizeMarkdownHref(url)); }

// The language goes on the fence line unescaped, so all but letters, digits and + # . _ - is
// dropped. "c++" stays as it is, while `js"><script>` becomes "jsscript"; a line break or
// backquote cannot get through to break the fence.
std::string codeLanguage(const std::string& lang) {
  std::string out;
  for (char c : lang) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '.' || c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

// A fence is closed only by a run of backquotes at least as long as its own, so this takes the
// longest run in the code plus one, and never less than 3. Code holding ``` gets a fence of 4.
std::string fenceFor(std::string_view code) {
  size_t longest = 0, run = 0;
  for (char c : code) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string cloudLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives "" for anything that is not an object. extractMediaAttachment refuses an empty id, so such
// a block never names a file.
std::string blockID(const base::Json& b) { return b.is_object() ? extractString(b, "id") : ""; }

}  // namespace

// Gives the last extension in lower case with its dot, or the fallback when there is none or it is
// not plain: "a/b.TAR.GZ?x=1" gives ".gz". The result becomes part of a file name, hence the
// narrow rule.
std::string extFromURL(std::string_view url, std::string_view fallback) {
  // The query goes first, since a signature in it may hold dots and slashes of its own.
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string ext;
  for (size_t i = url.size(); i-- > 0;) {
    // Stops at the last path segment, so a dot in a folder or host name before it is not taken for
    // an extension.
    if (url[i] == '/' || url[i] == '\\') break;
    if (url[i] == '.') {
      ext = std::string(url.substr(i));
      break;
    }
  }
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Extensions name files: letters and digits only, and short.
  const bool plain = ext.size() >= 2 && ext.size() <= 12 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) != 0;
                     });
  // The length limits count the dot, so 1 to 11 characters may follow it. An empty `ext` fails the
  // first test and `begin() + 1` is never reached.
  return plain ? ext : std::string(fallback);
}

bool IsNotionS3URL(std::string_view url) {
  for (const auto& h : notionHosts().FileHosts) {
    if (url.find(h) != std::string_view::npos) return true;
  }
  return false;
}

bool isLocalFilePath(std::string_view url) { return url.rfind("file://", 0) == 0; }

// An empty URL is not reported here; callers that need a URL test for that themselves, as
// isDownloadableAssetURL does.
bool isNonDownloadableURL(std::string_view url) {
  if (url.empty()) return false;
  std::string lower(url);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Finds the host name anywhere in the URL, so subdomains of a listed host match too.
  for (auto h : kEmbedHosts) {
    if (lower.find(h) != std::string::npos) return true;
  }
  return false;
}

bool isDownloadableAssetURL(std::string_view url) {
  return !url.empty() && !isLocalFilePath(url) && !isNonDownloadableURL(url);
}

// Used when the URL shows no usable extension. A "file" block gets none, as its type says nothing
// about the content.
std::string mediaFallbackExt(const std::string& type) {
  if (type == "image") return ".png";
  if (type == "video") return ".mp4";
  if (type == "audio") return ".mp3";
  if (type == "pdf") return ".pdf";
  return "";
}

// The name rests on the block id and the extension alone: folder "Files", id X and "big.png?sig=1"
// give "Files/X.png". A new signature in the query leaves the name unchanged, so a later run finds
// the file again. The id goes in as it is and must be checked by the caller.
std::string mediaRelPath(const std::string& dir, const std::string& id, const std::string& type,
                         const std::string& url) {
  return dir + "/" + id + extFromURL(url, mediaFallbackExt(type));
}

// Gives an attachment only for a media block with a web URL and a valid block id. `details` is
// filled before those checks, so the renderer can still write a link and caption for a block that
// is not downloaded.
std::optional<notionAttachment> extractMediaAttachment(const base::Json& block, const std::string& id,
                                                       const std::string& dir, mediaDetails* details) {
  if (!block.is_object()) return std::nullopt;
  const std::string type = extractString(block, "type");
  if (!isMediaType(type)) return std::nullopt;
  mediaDetails md;
  md.fileURL = extractString(block, type + ".file.url");
  md.externalURL = extractString(block, type + ".external.url");
  // For a file block this is the bare file name, for the others it is already rendered rich text.
  // renderBlocks therefore escapes the first and writes the second as it is.
  md.caption = type == "file" ? extractString(block, "file.name") : extractRichText(block, type + ".caption");
  if (details != nullptr) *details = md;
  // The file held by Notion wins over the external address when both are present.
  const std::string url = md.fileURL.empty() ? md.externalURL : md.fileURL;
  const std::string lower = cloudLower(url);
  const bool web = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
  // The id becomes a file name, so one like "../../evil-block" must be refused here, before
  // mediaRelPath joins it to the folder.
  if (url.empty() || id.empty() || !web || !isNotionBlockID(id) || isLocalFilePath(url) || isNonDownloadableURL(url)) {
    return std::nullopt;
  }
  return notionAttachment{id, url, mediaRelPath(dir, id, type, url), md.caption, type};
}

// Walks the block tree depth first, each block before its children, the same order in which
// renderBlocks collects attachments. Entries that are not objects are skipped with all they hold.
std::vector<notionAttachment> extractAttachments(const std::vector<base::Json>& blocks, const std::string& dir) {
  std::vector<notionAttachment> out;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const base::Json&)> walk = [&](const base::Json& b) {
    if (!b.is_object()) return;
    if (auto a = extractMediaAttachment(b, blockID(b), dir, nullptr)) out.push_back(*a);
    if (const base::Json* ch = base::JsonFind(b, "children"); ch != nullptr && ch->is_array()) {
      for (const auto& c : *ch) walk(c);
    }
  };
  for (const auto& b : blocks) walk(b);
  return out;
}

// Tells whether a file already on disk can be kept. `size` is its present length and `declared`
// the expected one, negative when unknown. A false answer covers a missing, short, unreadable or
// visibly cut file.
bool isFileComplete(const std::string& path, int64_t size, int64_t declared) {
  if (size < 0) return false;
  if (declared >= 0 && size != declared) return false;
  // Below 8 bytes the head and tail reads cannot be filled, so the length check above has to be
  // enough.
  if (size < 8) return true;
  // O_NOFOLLOW makes the open fail on a symbolic link, so the check never reads a file elsewhere
  // in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8], tail[8];
  const bool ok = ::pread(fd, head, 8, 0) == 8 && ::pread(fd, tail, 8, size - 8) == 8;
  ::close(fd);
  if (!ok) return false;
  // A JPEG starts with FF D8 and ends with FF D9, so a download that was cut off lacks the end
  // marker even when no length was declared.
  if (head[0] == 0xFF && head[1] == 0xD8) return tail[6] == 0xFF && tail[7] == 0xD9;
  if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') {
    // The closing PNG chunk has no data: its last 8 bytes are the type "IEND" and a 4-byte
    // checksum, so the name stands at the start of the tail.
    return tail[0] == 'I' && tail[1] == 'E' && tail[2] == 'N' && tail[3] == 'D';
  }
  // Other formats are judged by length alone.
  return true;
}

void NotionSyncer::writePropertiesToYAML(std::string* out, const base::Json* props, const TitleMap& titles) {
  if (props == nullptr || !props->is_object()) return;
  // The map sorts by property name, so the output does not depend on the order in the JSON. It
  // holds pointers into `props`, which must stay alive until the loop below is done.
  std::map<std::string, std::pair<const base::Json*, std::string>> kept;
  for (const auto& [name, v] : props->items()) {
    if (!v.is_object()) continue;
    const std::string type = extractString(v, "type");
    // The title is left out because processBlocks writes it under its own key.
    if (type.empty() || type == "title") continue;
    kept[name] = {&v, type};
  }
  for (const auto& [name, pv] : kept) {
    const std::string text = extractPropertyValue(*pv.first, pv.second, titles);
    if (text.empty()) continue;
    std::string key = name;
    // Spaces and dashes become underscores: "Due-date EU" is written as "Due_date_EU". Empty
    // values have been skipped by now and leave no key.
    std::replace(key.begin(), key.end(), ' ', '_');
    std::replace(key.begin(), key.end(), '-', '_');
    *out += yamlEscape(key) + ": " + yamlEscape(text) + "\n";
  }
}

// The title is written twice with different escaping, once as a YAML value and once as a Markdown
// heading; the two are not interchangeable.
std::string buildDatabaseSchema(const notionItem& item) {
  std::string s = "---\nsource: notion\nnotion_id: " + item.ID + "\n";
  s += std::string("type: ") + (item.ObjectType == "data_source" ? "data_source" : "database") + "\n";
  s += "title: " + yamlEscape(item.Title) + "\n";
  s += "last_edited_time: " + item.LastEditedTime.FormatRFC3339() + "\n";
  if (!item.URL.empty()) s += "url: " + yamlEscape(item.URL) + "\n";
  s += "---\n\n# " + EscapeMarkdownText(item.Title) + "\n\n";
  s += "This is a Notion database. Child pages are stored alongside with their properties in frontmatter.\n\n";
  if (item.Properties && item.Properties->is_object() && !item.Properties->empty()) {
    // Rows are sorted by name, so the same schema gives the same text. A property that is not an
    // object keeps its row with an empty type.
    std::map<std::string, std::string> rows;
    for (const auto& [name, v] : item.Properties->items()) rows[name] = v.is_object() ? extractString(v, "type") : "";
    s += "## Properties\n\n| Name | Type |\n| --- | --- |\n";
    for (const auto& [name, type] : rows)
      s += "| " + EscapeMarkdownText(name) + " | " + EscapeMarkdownText(type) + " |\n";
    s += "\n";
  }
  return s;
}

// A fixed text that describes the layout of the tree to the user. A change to file names, folders
// or asset rules must be made here too.
std::string buildReadme() {
  return "# Notion Backup\n\n"
         "This folder holds a backup of your Notion workspace, kept in sync by Tarnel Backup.\n\n"
         "## Directory Structure\n\n"
         "- A page with child pages gets a folder for its children; its own .json file lies beside that folder.\n"
         "- A page without child pages that has a cover image or a downloadable icon becomes a folder holding "
         "those assets together with the page's .json file.\n"
         "- Any other page is a single .json file.\n"
         "- A database is stored as README.json carrying its schema; the property values of its pages stay in "
         "each page's own .json file.\n\n"
         "## File Format\n\n"
         "Each .json file holds the raw Notion data of its page (item metadata and blocks), complete enough to "
         "render the page again to Markdown, HTML or other formats without loss.\n\n"
         "## Assets\n\n"
         "- The page cover, as a file named cover with the image's extension (such as .png or .jpg).\n"
         "- The page icon, as a file named icon with its extension (such as .png or .svg), only when it can be "
         "downloaded.\n"
         "- Attachments of blocks (images, files, PDFs and the like), stored in the page's folder.\n\n"
         "## Notes\n\n"
         "- The backup keeps the content and structure of your pages, but Notion offers no way to restore from "
         "such an export.\n"
         "- Tarnel Backup makes continuous, automatic backups.\n"
         "- Emoji icons and Notion's built-in icons are recorded in the metadata and are not downloaded as files.\n";
}

// Writes the front matter, then the blocks, and trims the whole. Attachments met on the way go to
// `atts`; a caller that does not want them passes null.
std::string NotionSyncer::processBlocks(const std::vector<base::Json>& blocks, const std::string& dir,
                                        const PathMap& paths, const TitleMap& titles, const notionItem& item,
                                        std::vector<notionAttachment>* atts) {
  std::string s = "---\nsource: notion\nnotion_id: " + item.ID + "\n";
  s += "title: " + yamlEscape(item.Title) + "\n";
  s += "last_edited_time: " + item.LastEditedTime.FormatRFC3339() + "\n";
  if (!item.URL.empty()) s += "url: " + yamlEscape(item.URL) + "\n";
  // Only a page whose parent is a database or data source has column values worth keeping; other
  // pages skip this step.
  if (item.ParentType == "database_id" || item.ParentType == "data_source_id") {
    writePropertiesToYAML(&s, item.Properties ? &*item.Properties : nullptr, titles);
  }
  s += "---\n\n";
  std::vector<notionAttachment> local;
  // Pointers spare copying the JSON trees. They point into `blocks`, which outlives the call.
  std::vector<const base::Json*> top;
  top.reserve(blocks.size());
  for (const auto& b : blocks) top.push_back(&b);
  renderBlocks(top, dir, paths, titles, &s, atts != nullptr ? atts : &local);
  return std::string(base::TrimSpace(s));
}

// Appends one block after another to `out` and calls itself for children. All levels share `out`
// and `atts`, so text and attachments come in document order.
void NotionSyncer::renderBlocks(const std::vector<const base::Json*>& blocks, const std::string& dir,
                                const PathMap& paths, const TitleMap& titles, std::string* out,
                                std::vector<notionAttachment>* atts) {
  const std::string web = d_.webURL.empty() ? notionHosts().WebURL : d_.webURL;
  // Missing children, or children that are not an array, count as none.
  auto children = [](const base::Json& b) {
    std::vector<const base::Json*> c;
    if (const base::Json* ch = b.is_object() ? base::JsonFind(b, "children") : nullptr; ch && ch->is_array()) {
      for (const auto& x : *ch) c.push_back(&x);
    }
    return c;
  };
  // Both maps are keyed by dashless ids, so dashes are removed before any lookup. The label is the
  // given one, else the known title, else the id, so it is never blank for a real id.
  auto linkTo = [&](const std::string& rawID, const std::string& label0, bool database) {
    std::string id = rawID;
    std::erase(id, '-');
    std::string label = label0;
    if (label.empty()) {
      if (auto t = titles.find(id); t != titles.end()) label = t->second;
    }
    if (label.empty()) label = id;
    std::string target;
    if (auto p = paths.find(id); p != paths.end()) {
      // A database links to the README in its own folder, a page to its file path with ".md". A
      // target outside the tree links to the Notion site instead.
      target = encodeRelTarget(database ? p->second.ChildDir + "/README.md" : p->second.FilePath + ".md");
    } else {
      target = encodeLinkTarget(web + "/" + id);
    }
    *out += "[" + EscapeMarkdownText(label) + "](" + target + ")\n\n";
  };
  for (const base::Json* bp : blocks) {
    const base::Json& b = *bp;
    const std::string type = b.is_object() ? extractString(b, "type") : "";
    const std::string id = blockID(b);
    const std::vector<const base::Json*> kids = children(b);
    // Set by the branches that write the children themselves. Without it the last line of the loop
    // would write them a second time.
    bool ownChildren = false;
    // Heading branches take their level from the last character of the type, so "heading_3" gives
    // "###".
    if (type == "paragraph" || type == "meeting_notes") {
      *out += extractRichText(b, type + ".rich_text") + "\n\n";
    } else if (type == "heading_1" || type == "heading_2" || type == "heading_3" || type == "heading_4") {
      *out += std::string(static_cast<size_t>(type.back() - '0'), '#') + " " + extractRichText(b, type + ".rich_text") +
              "\n\n";
    } else if (type == "bulleted_list_item") {
      *out += "- " + extractRichText(b, "bulleted_list_item.rich_text") + "\n";
    } else if (type == "numbered_list_item") {
      *out += "1. " + extractRichText(b, "numbered_list_item.rich_text") + "\n";
    } else if (type == "to_do") {
      *out += std::string(extractBool(b, "to_do.checked") ? "- [x] " : "- [ ] ") +
              extractRichText(b, "to_do.rich_text") + "\n";
    } else if (type == "quote" || type == "callout") {
      *out += "> " + extractRichText(b, type + ".rich_text") + "\n\n";
    } else if (type == "code") {
      // Code is taken as plain text and not escaped, because Markdown shows backslashes inside a
      // fence as they are. The fence length is what keeps the code from ending its block.
      const base::Json* c = base::JsonFind(b, "code");
      const std::string code =
          plainRichText(c != nullptr && c->is_object() ? base::JsonFind(*c, "rich_text") : nullptr);
      const std::string fence = fenceFor(code);
      *out += fence + codeLanguage(extractString(b, "code.language")) + "\n" + code + "\n" + fence + "\n\n";
    } else if (type == "equation") {
      *out += "$$" + EscapeMarkdownText(extractString(b, "equation.expression")) + "$$\n\n";
    } else if (type == "divider") {
      *out += "---\n\n";
    } else if (type == "toggle") {
      *out += "<details><summary>" + extractRichText(b, "toggle.rich_text") + "</summary>\n\n";
      // The children go between the tags. The blank line after the summary ends the HTML block, so
      // that what follows is read as Markdown again.
      renderBlocks(kids, dir, paths, titles, out, atts);
      *out += "</details>\n\n";
      ownChildren = true;
    } else if (type == "bookmark" || type == "embed" || type == "link_preview") {
      const std::string url = extractString(b, type + ".url");
      const std::string target = safeLinkTarget(url);
      // A refused address, such as "javascript:alert(5)", is shown as escaped text and not as a
      // link.
      if (target.empty()) {
        *out += EscapeMarkdownText(url) + "\n\n";
      } else {
        *out += "[" + EscapeMarkdownText(url) + "](" + target + ")\n\n";
      }
    } else if (isMediaType(type)) {
      mediaDetails md;
      // With an attachment the link points to the local copy. Without one, as for a video on an
      // embed host, it points to the web address if that passes the sanitizer.
      auto att = extractMediaAttachment(b, id, dir, &md);
      std::string target;
      if (att) {
        atts->push_back(*att);
        target = encodeRelTarget(att->RelPath);
      } else {
        target = safeLinkTarget(md.fileURL.empty() ? md.externalURL : md.fileURL);
      }
      if (type == "image") {
        *out += "![" + md.caption + "](" + target + ")\n\n";
      } else if (type == "file") {
        *out += "[" + EscapeMarkdownText(md.caption) + "](" + target + ")\n\n";
      } else if (att) {
        *out += "[" + type + ":" + md.caption + "](" + target + ")\n\n";
      } else {
        *out += "[" + type + "](" + target + ")\n\n";
      }
    } else if (type == "child_page" || type == "child_database") {
      // The id of a child block is also the id of the page or database it stands for, so it can be
      // looked up directly.
      linkTo(id, extractString(b, type + ".title"), type == "child_database");
    } else if (type == "link_to_page") {
      // The first id present wins: page, then database, then data source. With none of them the
      // block writes nothing.
      std::string target = extractString(b, "link_to_page.page_id");
      if (target.empty()) target = extractString(b, "link_to_page.database_id");
      if (target.empty()) target = extractString(b, "link_to_page.data_source_id");
      if (!target.empty()) linkTo(target, "", false);
    } else if (type == "table") {
      const base::Json* t = base::JsonFind(b, "table");
      const base::Json* w = t != nullptr && t->is_object() ? base::JsonFind(*t, "table_width") : nullptr;
      // GFM knows a table only by a header and a delimiter row, so an empty header is written and
      // all the Notion rows become body rows. A width of 2 gives "| | |" and "| --- | --- |".
      if (w != nullptr && w->is_number() && w->get<double>() > 0) {
        const int n = static_cast<int>(w->get<double>());
        std::string head = "|", sep = "|";
        for (int i = 0; i < n; ++i) {
          head += " |";
          sep += " --- |";
        }
        *out += head + "\n" + sep + "\n";
      }
      // Each row ends in a single line break, since a blank line between rows would end the table.
      renderBlocks(kids, dir, paths, titles, out, atts);
      *out += "\n";  // ends the table, so that the next block is not taken into it
      ownChildren = true;
    } else if (type == "table_row") {
      std::string row = "|";
      const base::Json* tr = base::JsonFind(b, "table_row");
      const base::Json* cells = tr != nullptr && tr->is_object() ? base::JsonFind(*tr, "cells") : nullptr;
      if (cells != nullptr && cells->is_array()) {
        // Cells are reduced to plain text and escaped, so links and styles inside them are not
        // kept. A row without cells comes out as a lone "|".
        for (const auto& c : *cells) row += " " + EscapeMarkdownText(plainRichText(&c)) + " |";
      }
      *out += row + "\n";
    } else if (type == "column_list" || type == "column" || type == "synced_block") {
      // These blocks only group others, so their children are written as if they stood in the
      // container's place.
      renderBlocks(kids, dir, paths, titles, out, atts);
      ownChildren = true;
    } else if (type == "tab" || type == "template" || type == "breadcrumb" || type == "table_of_contents") {
      // nothing of their own
    } else {
      *out += "[" + EscapeMarkdownText(type) + "]\n\n";
    }
    // Children of the remaining types follow their parent at the same level, without indentation,
    // so a nested list comes out flat.
    if (!ownChildren && !kids.empty()) renderBlocks(kids, dir, paths, titles, out, atts);
  }
}

// Turns one stored record into Markdown. Text that is not JSON and JSON that is no page record
// both give a wrapped error, never partial output.
base::Result<std::string> RenderPageDataToMarkdown(std::string_view pageData, const TitleMap& titles,
                                                   const std::map<std::string, notion::PathInfo>& paths) {
  auto j = base::JsonParse(pageData);
  if (!j.ok()) return base::Error::Wrap("notion unmarshal page data", j.error());
  auto pd = notion::PageDataFromJson(*j);
  if (!pd.ok()) return base::Error::Wrap("notion unmarshal page data", pd.error());
  // The test for a database comes before the one for empty blocks, so a database without blocks
  // still gets its schema text.
  if (pd->Item.IsDatabase()) return buildDatabaseSchema(pd->Item);
  // A page without blocks gives an empty string, without even front matter; callers must expect
  // that.
  if (pd->Blocks.empty()) return std::string();
  std::string dir;
  if (auto p = paths.find(pd->Item.ID); p != paths.end()) dir = p->second.ChildDir;
  // Rendering needs no account or connection, so a syncer with default dependencies is enough.
  // Passing null for the attachments drops the list, while the links to local copies are still
  // written.
  NotionSyncer renderer(NotionSyncerDeps{});
  return renderer.processBlocks(pd->Blocks, dir, paths, titles, pd->Item, nullptr);
}

}  // namespace tarnel::datasync
