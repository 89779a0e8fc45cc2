// What the WebDAV module's files share: the outcome of a method, the
// mapping of file-system errors to statuses, body reading and the XML
// helpers. Private to pkg/api/webdav.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "pkg/api/webdav/webdav.h"

namespace tarnel::api::webdav::detail {

// The result of one method: a status still to be written as a plain-text
// error answer (0 when the method answered itself) and the failure to log.
struct Outcome {
  int status = 0;
  std::optional<base::Error> err;
};

inline constexpr std::string_view kXMLContentType = "text/xml; charset=utf-8";
inline constexpr std::string_view kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// 404 for a missing entry, 403 for a refused change, 400 for an invalid
// argument, else 500; the error is kept for the log.
Outcome fsFailure(const base::Error& err);

// The request body, at most kMaxRequestBody bytes (ErrBodyTooLarge past
// that, also for a declared length above it).
base::Result<std::string> readBody(http::Request& r);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(base::Time t);
// A strong validator from the file's time and size.
std::string etagFor(const platform::SnapshotFileInfo& fi);
// The href of a cleaned file-system path below the prefix; directories end
// in "/".
std::string hrefFor(const Handler& h, const std::string& path, bool is_dir);
// What every href begins with: the prefix without its trailing "/".
std::string_view hrefPrefix(const Handler& h);

// The namespace URI of an element (from the xmlns declarations of it and
// its ancestors) and its local name.
std::string xmlNamespace(const pugi::xml_node& n);
std::string_view xmlLocalName(const pugi::xml_node& n);
bool isDAV(const pugi::xml_node& n, std::string_view local);

// Text as XML 1.0 may carry it: control characters other than tab, line
// feed and carriage return become U+FFFD.
std::string xmlSafe(std::string_view s);

// Collects a document's output.
class stringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  std::string out;
};
// The node as raw XML, no declaration, no indentation.
std::string xmlString(const pugi::xml_node& n);

// The methods that take a request body.
Outcome handlePropfind(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path);
Outcome handleLock(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path);
Outcome handleUnlock(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path);

// The <D:activelock> element of a lock.
void appendActiveLock(pugi::xml_node parent, const Handler& h, const std::string& token, const LockDetails& d);

}  // namespace tarnel::api::webdav::detail
