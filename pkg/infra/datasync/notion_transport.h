// The HTTP clients of Notion sync: calls to the Notion API and downloads of
// attachment files.
//
// Every connection is opened address by address: the host is resolved
// through a resolver seam, addresses that failed to connect or shake hands
// within the last 10 minutes are skipped (one table for the process, shared
// by every client and host; when every address of a host is marked, the
// table is emptied and all are tried), and each attempt is held to that one
// address (10 s to connect, certificate verification on).
//
// Download clients go further, since the addresses come from page content:
// only https addresses, or the configured API origin itself, and only hosts
// that resolve to public addresses, checked again on the connected address
// (httpclient::IsPublicAddress); at most 3 redirects, each checked the
// same way; no added headers. API clients follow redirects by the
// providers' rule (cloud::redirectAllowed) and send the token only to the
// API origin.
//
// The hosts are settings read once: TARNEL_NOTION_API_URL (default
// "https://api.notion.com"; plain http only for a loopback host),
// TARNEL_NOTION_WEB_URL (default "https://www.notion.so") and
// TARNEL_NOTION_FILE_HOSTS (comma list of host fragments of Notion's file
// store). A client may be used from any number of tasks at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::datasync {

struct NotionHosts {
  std::string APIURL;  // scheme, host and port, no trailing "/"
  std::string WebURL;
  std::vector<std::string> FileHosts;
};

// The process's hosts (read at the first use).
const NotionHosts& notionHosts();
// The hosts with the environment read through `getenv` (empty for unset);
// an API URL over plain http to a host that is not loopback falls back to
// the default.
NotionHosts buildNotionHosts(const std::function<std::string(const char* name)>& getenv);

// The addresses of a host, in the resolver's order.
using NotionResolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The bad-address table: an address counts as bad for 600 s after its mark.
void markBadIP(const std::string& ip, base::Time at = base::Now());
bool isBadIP(const std::string& ip, base::Time now = base::Now());
void clearBadIPs();

struct NotionClientOptions {
  base::Duration timeout = std::chrono::seconds(30);  // the whole exchange
  NotionResolver resolve;                             // null: httpclient::LookupHost
  bool download = false;                              // the rules of download clients
  std::string apiURL;                                 // empty: notionHosts().APIURL
  base::Duration noProgress{};                        // zero: no limit
};

class NotionHTTPClient {
 public:
  explicit NotionHTTPClient(NotionClientOptions o);
  // One exchange with its redirects. Fails "split host port %s: ...",
  // "resolve %s: ...", "dial %s: all IPs failed, last: ...", a refusal of
  // the download rules, or the transfer's own error.
  base::Result<httpclient::Response> Do(const base::Context& ctx, httpclient::Request req, size_t maxBody);
  // Whether a download client may fetch this URL at all (scheme and host
  // rules, before any name is resolved).
  base::Status CheckDownloadURL(const std::string& url) const;

 private:
  base::Result<httpclient::Response> once(const base::Context& ctx, const httpclient::Request& req, size_t maxBody);

  NotionClientOptions o_;
};

// `apiURL` empty: notionHosts().APIURL. Download clients also stop a
// transfer that moved no byte for 60 s.
std::shared_ptr<NotionHTTPClient> newNotionHTTPClient(base::Duration timeout, bool download = false,
                                                      NotionResolver resolve = {}, std::string apiURL = "",
                                                      base::Duration stallTTL = std::chrono::seconds(60));

}  // namespace tarnel::datasync
