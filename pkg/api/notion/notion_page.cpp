// Page delivery and attachment serving of the Notion viewer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notionrender/render.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/datasync/notion.h"
#include "pkg/platform/beneath.h"

namespace tarnel::api {

using notion::NotionPageDataExport;
namespace nv = notionview;

namespace {

// handleNotionPage cuts this prefix off by its length without comparing the text, so it has to
// match the route that leads to that handler.
constexpr std::string_view kNotionPagePrefix = "/api/v1/notion/page/";
// Sent with the HTML rendering only. Since default-src is 'none', whatever is not listed, scripts
// included, is refused by the browser; images and media may come from this origin or over https,
// and styles may be inline.
constexpr const char* kNotionHTMLPolicy =
    "default-src 'none'; img-src 'self' data: https:; media-src 'self' https:; style-src 'unsafe-inline'";

// "%" and two upper-case hexadecimal digits.
std::string nvPct(unsigned char c) {
  // The parameter is unsigned so that the shift yields an index from 0 to 15 for bytes of 0x80 and
  // above too. Byte 0xE8 splits into 14 and 8 and becomes "%E8".
  static const char* kHex = "0123456789ABCDEF";
  return std::string{'%', kHex[c >> 4], kHex[c & 15]};
}

// Shared by nvFullFilename, which replaces these characters, and toASCIIFilename, which drops
// them. They include the double quote and the backslash, which is why contentDisposition can put
// the plain name between quotes without escaping it.
bool nvIsFileNameSpecial(char c) {
  return c == '/' || c == '\\' || c == '*' || c == ':' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

// Replaces each special character with an underscore, so "a/b:c" becomes "a_b_c". Bytes of
// multi-byte UTF-8 characters never equal one of the ASCII specials, so non-Latin titles come
// through intact.
std::string nvFullFilename(const std::string& title) {
  std::string out = title;
  for (auto& c : out)
    if (nvIsFileNameSpecial(c)) c = '_';
  return out;
}

// For these types the block type is also the key of the payload object, which rewriteBlockURLs
// relies on when it looks up b[type].
bool nvIsMediaBlock(const std::string& t) {
  return t == "pdf" || t == "file" || t == "audio" || t == "image" || t == "video";
}

// Gives an empty string when j is not an object, the key is absent or the value is not a string,
// so callers need one emptiness test and malformed page data raises no type exception.
std::string nvJsonString(const base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Go's mime.FormatMediaType("attachment", {"filename": name}).
std::string nvAttachmentDisposition(const std::string& name) {
  // Picks one of three forms by the bytes of the name. A pure token goes bare, as in
  // filename=clip.pdf; printable ASCII with a space or separator is quoted, as in filename="a
  // b.pdf"; a name with a control or non-ASCII byte is percent-encoded, so "ü.pdf" gives
  // filename*=utf-8''%C3%BC.pdf.
  if (name.empty()) return "attachment";
  bool ascii = true, token = true;
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) ascii = false;
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(char(c)) != std::string_view::npos)
      token = false;
  }
  // Has to be tested before the token and quoted forms: control characters take this branch, so
  // the quoting below meets printable characters only and needs to escape just the quote and the
  // backslash.
  if (!ascii) {
    std::string enc;
    for (unsigned char c : name) {
      if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos) {
        enc += char(c);
      } else {
        enc += nvPct(c);
      }
    }
    return "attachment; filename*=utf-8''" + enc;
  }
  if (token) return "attachment; filename=" + name;
  std::string q = "attachment; filename=\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// Keeps printable ASCII and drops the rest, then trims, so " My Page " gives "My Page" and "a/b"
// gives "ab". A title with nothing left, such as one wholly in Chinese, becomes "export", so the
// result is never empty.
std::string toASCIIFilename(std::string_view title) {
  std::string out;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || nvIsFileNameSpecial(c)) continue;
    out += c;
  }
  std::string trimmed(base::TrimSpace(out));
  return trimmed.empty() ? "export" : trimmed;
}

// Expects plain from toASCIIFilename and full from nvFullFilename. When they agree, one quoted
// name is enough; otherwise the UTF-8 name is added as filename*, with the plain one left for
// clients that do not read it. Title "a/b" with ".md" yields "ab.md" and then a_b.md.
std::string contentDisposition(const std::string& plain, const std::string& full, const std::string& ext) {
  if (plain + ext == full + ext) return "attachment; filename=\"" + plain + ext + "\"";
  std::string enc;
  for (unsigned char c : full + ext) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      enc += char(c);
    } else {
      enc += nvPct(c);
    }
  }
  return "attachment; filename=\"" + plain + ext + "\"; filename*=UTF-8''" + enc;
}

// Turns the flat block list into trees in two passes: first it records each block's id and parent,
// then it links by index, so a child may come before its parent in the input. Blocks without an id
// are dropped, unless no block has one, in which case the input is returned unchanged.
std::vector<base::Json> nestBlocks(const std::vector<base::Json>& blocks) {
  if (blocks.empty()) return blocks;
  struct meta {
    std::string id, parent;
    base::Json raw;
    std::vector<size_t> children;
  };
  std::vector<meta> kept;
  std::map<std::string, size_t> index;
  for (const auto& b : blocks) {
    std::string id = nvJsonString(b, "id");
    if (id.empty()) continue;
    meta m{id, "", b, {}};
    // Only a parent of type block_id links two blocks. A block whose parent is the page itself
    // keeps an empty parent and stays at the top level.
    if (auto p = b.find("parent"); p != b.end() && p->is_object() && nvJsonString(*p, "type") == "block_id") {
      m.parent = nvJsonString(*p, "block_id");
    }
    // With a repeated id the later block takes over the index entry, so children attach to the
    // last one, though both blocks are kept.
    index[id] = kept.size();
    kept.push_back(std::move(m));
  }
  if (kept.empty()) return blocks;
  std::vector<bool> isChild(kept.size(), false);
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].parent.empty()) continue;
    auto p = index.find(kept[i].parent);
    // A block whose parent is not in the list, or that names itself as parent, stays at the top
    // level instead of being lost.
    if (p == index.end() || p->second == i) continue;
    // Indices are appended in ascending order, so siblings keep the order they had in the input.
    kept[p->second].children.push_back(i);
    isChild[i] = true;
  }
  // Built bottom-up with a guard, so that parent loops cannot recurse forever.
  std::vector<int> state(kept.size(), 0);
  std::function<base::Json(size_t)> build = [&](size_t i) -> base::Json {
    base::Json out = kept[i].raw;
    if (state[i] == 1) return out;
    state[i] = 1;
    if (!kept[i].children.empty()) {
      base::Json arr = base::Json::array();
      for (size_t c : kept[i].children) arr.push_back(build(c));
      out["children"] = std::move(arr);
    }
    state[i] = 2;
    return out;
  };
  // Only blocks that are nobody's child start a tree. For t, l below t and p below l, isChild is
  // false, true, true, so the result holds t alone with the others nested inside it.
  std::vector<base::Json> out;
  for (size_t i = 0; i < kept.size(); i++)
    if (!isChild[i]) out.push_back(build(i));
  return out;
}

// The link works without the file being there; opening it serves only to add the modification time
// as v. Attachments may be cached for an hour, so a changed time gives a new URL and the browser
// fetches the new content. O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG
// test then passes over.
std::string NotionEndpoints::attachmentLink(int64_t sourceID, const std::string& rel) const {
  std::string link =
      "/api/v1/notion/attachment?source_id=" + std::to_string(sourceID) + "&path=" + base::QueryEscape(rel);
  if (auto elems = nv::CheckedRel(rel)) {
    auto fd = platform::OpenBeneath(liveDir(sourceID), *elems, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd.ok()) {
      struct stat st {};
      if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) link += "&v=" + std::to_string(int64_t(st.st_mtime));
      ::close(*fd);
    }
  }
  return link;
}

// Points media hosted by Notion at the local attachment route, changing the blocks in place.
// childDir must be the folder of the page that owns the blocks, as the relative media path is
// built from it.
void NotionEndpoints::rewriteBlockURLs(std::vector<base::Json>* blocks, int64_t sourceID, const std::string& childDir) {
  for (auto& b : *blocks) {
    if (!b.is_object()) continue;
    const std::string id = nvJsonString(b, "id");
    if (id.empty()) continue;
    const std::string type = nvJsonString(b, "type");
    if (nvIsMediaBlock(type)) {
      auto t = b.find(type);
      // Payloads of another type, such as links to outside sites, keep their URL, and so do file
      // payloads whose URL is not a Notion S3 one.
      if (t != b.end() && t->is_object() && nvJsonString(*t, "type") == "file") {
        auto f = t->find("file");
        if (f != t->end() && f->is_object()) {
          const std::string url = nvJsonString(*f, "url");
          if (!url.empty() && datasync::IsNotionS3URL(url)) {
            (*f)["url"] = attachmentLink(sourceID, datasync::mediaRelPath(childDir, id, type, url));
            // The expiry time belonged to the replaced URL and does not apply to the local link.
            f->erase("expiry_time");
          }
        }
      }
    }
    auto ch = b.find("children");
    if (ch != b.end() && ch->is_array() && !ch->empty()) {
      // The recursion takes a vector, so the children are copied out, rewritten and then stored
      // back; without the store the changes would be lost.
      std::vector<base::Json> kids(ch->begin(), ch->end());
      rewriteBlockURLs(&kids, sourceID, childDir);
      *ch = base::Json(kids);
    }
  }
}

// Does for the page's cover and icon what rewriteBlockURLs does for blocks. The file name is the
// fixed stem plus an extension taken from the URL, directly inside childDir.
void NotionEndpoints::rewriteItemURLs(base::Json* item, int64_t sourceID, const std::string& childDir) {
  for (auto [key, stem] : {std::pair{"cover_url", "cover"}, std::pair{"icon_url", "icon"}}) {
    std::string url = nvJsonString(*item, key);
    if (url.empty() || !datasync::IsNotionS3URL(url)) continue;
    (*item)[key] = attachmentLink(sourceID, childDir + "/" + stem + datasync::extFromURL(url, ".png"));
  }
}

// Answer for a page found only as a Markdown file. It carries "markdown" where respondPageData
// sends "blocks" and "schema", and the title is empty because nothing is read from the text to
// fill it.
void NotionEndpoints::respondMarkdownObject(http::ResponseWriter& w, const std::string& pageID, const std::string& md) {
  base::Json item = base::Json::object();
  item["id"] = pageID;
  item["object_type"] = "page";
  item["title"] = "";
  base::Json out = base::Json::object();
  out["item"] = std::move(item);
  out["markdown"] = md;
  writeJSON(w, 200, out);
}

// Chooses the output by the format and download parameters. The md, html and pdf formats are
// rendered from the page as stored; an unrecognised format falls through to JSON. Only the final
// JSON answer gets local media links and nested blocks.
void NotionEndpoints::respondPageData(http::ResponseWriter& w, http::Request& r, int64_t sourceID,
                                      const NotionPageDataExport& page, const std::string& raw) {
  const std::string title = page.Item.Title.empty() ? "Untitled" : page.Item.Title;
  const std::string full = nvFullFilename(title);
  const std::string plain = toASCIIFilename(title);
  const std::string format = r.Query("format");
  const bool download = r.Query("download") == "true";
  // Headers must be set before WriteHeader, so callers add their own, such as the HTML policy,
  // before calling send, and report rendering errors instead of calling it.
  auto send = [&](const std::string& body, const char* type, const char* ext) {
    w.header().Set("Content-Type", type);
    if (download) w.header().Set("Content-Disposition", contentDisposition(plain, full, ext));
    w.WriteHeader(200);
    (void)w.Write(body);
  };
  if (format == "md" || format == "markdown" || format == "html" || format == "pdf") {
    const std::string encoded = base::JsonEncode(notion::ToJson(page));
    auto maps = d_.notion->BuildTitlePathMaps(sourceID);
    std::map<std::string, std::string> titles;
    std::map<std::string, notion::PathInfo> paths;
    // Without the maps, titles and paths stay empty and rendering still goes ahead.
    if (maps) std::tie(titles, paths) = *maps;
    auto md = datasync::RenderPageDataToMarkdown(encoded, titles, paths);
    if (!md.ok()) return writeError(w, 500, "internal_error", md.error().message());
    if (format == "html") {
      w.header().Set("Content-Security-Policy", kNotionHTMLPolicy);
      return send(notionrender::RenderMarkdownToHTML(*md, title), "text/html; charset=utf-8", ".html");
    }
    if (format == "pdf") {
      auto pdf = notionrender::RenderMarkdownToPDF(*md, title);
      if (!pdf.ok()) return writeError(w, 500, "internal_error", pdf.error().message());
      return send(std::string(pdf->begin(), pdf->end()), "application/pdf", ".pdf");
    }
    return send(*md, "text/markdown; charset=utf-8", ".md");
  }
  // The JSON download re-encodes the parsed page with its original URLs and flat block list,
  // unlike the viewer's answer below.
  if (download) {
    (void)raw;
    return send(base::JsonEncode(notion::ToJson(page)), "application/json", ".json");
  }
  std::string childDir;
  bool known = false;
  if (auto maps = d_.notion->BuildTitlePathMaps(sourceID)) {
    if (auto p = maps->second.find(page.Item.ID); p != maps->second.end()) {
      childDir = p->second.ChildDir;
      known = true;
    }
  }
  base::Json item = notion::ToJson(page.Item);
  std::vector<base::Json> blocks = page.Blocks;
  // Local links need the page's folder. If the maps are missing or do not list this page, the URLs
  // are left as they are.
  if (known) {
    rewriteBlockURLs(&blocks, sourceID, childDir);
    rewriteItemURLs(&item, sourceID, childDir);
  }
  blocks = nestBlocks(blocks);
  base::Json out = base::Json::object();
  out["item"] = std::move(item);
  out["blocks"] = base::Json(blocks);
  // The key is present even for a page without a schema, with null as its value.
  out["schema"] = page.Schema ? *page.Schema : base::Json();
  writeJSON(w, 200, out);
}

// Looks for the page in the candidate files first, then through the title path maps, and answers
// with the first copy that can be read. Within a candidate, JSON is tried before its Markdown
// sibling because it holds the blocks.
void NotionEndpoints::handleNotionPage(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET") || !notionAvailable(w)) return;
  std::string rest = r.DecodedPath();
  // A path shorter than the prefix gives an empty id and so a 400. Anything after the next slash
  // is ignored: "abc/x" yields "abc".
  rest = rest.size() >= kNotionPagePrefix.size() ? rest.substr(kNotionPagePrefix.size()) : "";
  std::string rawID = rest.substr(0, rest.find('/'));
  if (rawID.empty()) return writeError(w, 400, "bad_request", "page_id is required");
  auto sourceID = nv::RequiredSourceID(r);
  if (!sourceID) return writeError(w, 400, "bad_request", "source_id is required");
  // Item ids are 32 hexadecimal digits; any other id names no file.
  auto pageID = normalizeNotionPageID(rawID);
  if (!pageID) return writeError(w, 404, "not_found", "page not found");
  const int64_t snap = notionSnapshotParam(r.Query("snapshot"));
  // Swaps the ending, so "DB/README.json" becomes "DB/README.md"; a path without ".json" just gets
  // ".md" appended.
  auto mdSibling = [](std::string p) {
    if (p.size() >= 5 && p.ends_with(".json")) p.resize(p.size() - 5);
    return p + ".md";
  };
  auto candidates = findNotionPageFilePath(r.ctx, *sourceID, snap, *pageID);
  // A failed lookup is not reported; control goes on to the path maps below, which may still know
  // the page.
  if (candidates.ok()) {
    for (const auto& cand : *candidates) {
      if (!nv::CheckedRel(cand)) continue;
      if (snap > 0) {
        if (auto data = readSnapshot(r.ctx, *sourceID, snap, cand, std::chrono::seconds(30))) {
          if (auto page = nv::ParsePage(*data)) return respondPageData(w, r, *sourceID, *page, *data);
        }
        if (auto md = readSnapshot(r.ctx, *sourceID, snap, mdSibling(cand), std::chrono::seconds(30))) {
          return respondMarkdownObject(w, *pageID, *md);
        }
        nv::Log().Warn("notion: page not found in snapshot, falling back to local",
                       {{"page_id", *pageID}, {"snapshot", snap}, {"file_path", cand}});
      }
      if (auto data = readLive(*sourceID, cand)) {
        if (auto page = nv::ParsePage(*data)) return respondPageData(w, r, *sourceID, *page, *data);
      }
      if (auto md = readLive(*sourceID, mdSibling(cand))) return respondMarkdownObject(w, *pageID, *md);
    }
  }
  auto maps = d_.notion->BuildTitlePathMaps(*sourceID);
  if (!maps) return writeError(w, 404, "not_found", "page not found");
  auto p = maps->second.find(*pageID);
  if (p == maps->second.end()) return writeError(w, 404, "not_found", "page not found");
  for (const auto& rel : {p->second.FilePath + ".json", p->second.ChildDir + "/README.json"}) {
    if (auto data = readLive(*sourceID, rel)) {
      auto page = nv::ParsePage(*data);
      // The path is derived from the maps, so the file's own id is compared with the requested
      // one; a file that holds another page is passed over.
      if (page && page->Item.ID == *pageID) return respondPageData(w, r, *sourceID, *page, *data);
    }
  }
  auto md = readLive(*sourceID, p->second.FilePath + ".md");
  if (!md) return writeError(w, 404, "not_found", "page not found");
  if (md->empty()) return writeError(w, 404, "not_found", "page data incomplete");
  respondMarkdownObject(w, *pageID, *md);
}

// --- Attachments --------------------------------------------------------------

void NotionEndpoints::handleNotionAttachment(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET")) return;
  auto sourceID = nv::RequiredSourceID(r);
  if (!sourceID) return writeError(w, 400, "bad_request", "source_id is required");
  const std::string path = r.Query("path");
  if (path.empty()) return writeError(w, 400, "bad_request", "path is required");
  if (!notionAvailable(w)) return;
  const std::string folder = normalizePathForBlocklist(liveDir(*sourceID));
  const std::string joined = normalizePathForBlocklist(folder + "/" + path);
  // The comparison includes the slash, so a sibling folder whose name merely begins with the live
  // folder's name does not pass as being inside it.
  if (joined != folder && !joined.starts_with(folder + "/")) return writeError(w, 400, "bad_request", "invalid path");
  const std::string rel = joined == folder ? "" : joined.substr(folder.size() + 1);
  auto elems = nv::CheckedRel(rel);
  if (!elems) return writeError(w, 404, "not_found", "attachment not found");
  // Opened beneath the live folder: a link inside it that leads out is not
  // followed.
  auto fd = platform::OpenBeneath(folder, *elems, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd.ok()) return writeError(w, 404, "not_found", "attachment not found");
  struct stat st {};
  // Directories, FIFOs and devices are turned away here. The check uses the open descriptor, so it
  // concerns the very file that is read below, and each exit from here on has to close it.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return writeError(w, 404, "not_found", "attachment not found");
  }
  const std::string baseName = elems->back();
  std::string ext;
  if (auto dot = baseName.rfind('.'); dot != std::string::npos) ext = baseName.substr(dot);
  // Lower-casing lets "PHOTO.PNG" and "page.HTML" match the tables below, whose keys are lower
  // case.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kDisplay = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},  {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},  {".ogg", "audio/ogg"},
  };
  // Formats that a browser could run or render as a document in this origin. They go out as a
  // nameless binary type, as an attachment and with nosniff, so the browser saves them instead of
  // opening them.
  static const std::set<std::string> kDownload = {".svg", ".svgz", ".xml", ".htm", ".html", ".xhtml", ".pdf"};
  if (kDownload.count(ext)) {
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Disposition", nvAttachmentDisposition(baseName));
    w.header().Set("Cache-Control", "private, no-store");
    w.header().Set("X-Content-Type-Options", "nosniff");
  } else {
    auto t = kDisplay.find(ext);
    w.header().Set("Content-Type", t == kDisplay.end() ? "application/octet-stream" : t->second);
    w.header().Set("Cache-Control", "public, max-age=3600");
    // Built from size and modification time, with the size in hexadecimal: 4096 bytes changed at
    // 1700000000 give "1000-1700000000".
    w.header().Set("ETag", base::Format("\"%x-%d\"", int64_t(st.st_size), int64_t(st.st_mtime)));
  }
  w.header().Set("Content-Length", std::to_string(int64_t(st.st_size)));
  w.WriteHeader(200);
  // Sent in pieces of 1 MiB, so that large videos are not held whole.
  std::string buf(size_t(1) << 20, '\0');
  // An interrupted read is retried. End of file, a read error or a failed write ends the loop; the
  // status has already been sent, so a late error can only cut the body short.
  for (;;) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), size_t(n))).ok()) break;
  }
  ::close(*fd);
}

}  // namespace tarnel::api
