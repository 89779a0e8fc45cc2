// The Notion sync service: Notion accounts (sources of type "notion") with
// their sealed token and settings, one sync per source at a time with its
// state and live progress, and the title look-ups of items outside a
// backup. Built once at start-up; every method may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/staging/staging.h"
#include "pkg/infra/datasync/notion_transport.h"

namespace tarnel::datasync {

struct NotionServiceDeps {
  std::shared_ptr<config::ConfigRepo> configRepo;
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<source::Service> sourceService;  // creates and updates the sources
  std::shared_ptr<staging::Service> stagingSvc;
  std::string dataDir;
  std::string deviceID;
  std::shared_ptr<NotionHTTPClient> httpClient;  // title look-ups; null: a 30 s client
  std::shared_ptr<base::Clock> clock;            // null: the system clock
  NotionResolver resolve;                        // null: the system resolver
  std::string apiURL;                            // empty: notionHosts().APIURL
};

std::shared_ptr<notion::NotionService> NewNotionService(NotionServiceDeps d);

// The token with all white space removed.
std::string normalizeNotionToken(std::string_view token);

}  // namespace tarnel::datasync
