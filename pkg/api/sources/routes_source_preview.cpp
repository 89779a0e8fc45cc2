// Routes of the source preview.
#include "pkg/api/server.h"
#include "pkg/api/sources/source_preview_endpoints.h"

namespace tarnel::api {

// Passing f as a shared pointer lets the bound handler keep the endpoints alive after this
// function returns.
void registerSourcePreviewRoutes(Server& s) {
  SourcePreviewDeps d;
  d.clock = s.clock();
  auto f = std::make_shared<SourcePreviewEndpoints>(std::move(d));
  s.handle("/api/v1/sources/preview", s.withAuth(bindHandler(f, &SourcePreviewEndpoints::handleSourcePreview)));
}

}  // namespace tarnel::api
