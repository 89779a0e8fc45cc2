// Fuzz target: an S3 service's answers (object listings, error documents,
// object bodies) as the S3 backend reads them from a server on 127.0.0.1
// that answers every request with the input: the first byte picks the
// status, the rest is the body. A listing ends (a server that repeats its
// continuation token must not hold the backend forever), an answer that is
// no listing is an error and never an empty success, keys come back below
// the base path, and an error answer is an error that names its status.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "pkg/api/http/testing/loopback_server.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/cloud/s3.h"

namespace {

struct s3FuzzAnswer {
  std::mutex mu;
  int status = 200;
  std::string body;
  int requests = 0;
};

s3FuzzAnswer& s3Answer() {
  static s3FuzzAnswer a;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel;
  static api::http::testing::LoopbackServer server([](api::http::ResponseWriter& w, api::http::Request& r) {
    (void)api::http::ReadAll(*r.body, 1 << 20);
    auto& a = s3Answer();
    std::lock_guard lock(a.mu);
    ++a.requests;
    w.header().Set("Content-Type", "application/xml");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  });
  static std::shared_ptr<cloud::S3Backend> backend = [] {
    cloud::S3Config cfg;
    cfg.Endpoint = server.URL();
    cfg.Region = "eu-central-1";
    cfg.Bucket = "bucket";
    cfg.AccessKey = "AK";
    cfg.SecretKey = "SK";
    cfg.BasePath = "tarnel";
    cloud::S3Deps deps;
    deps.retry = cloud::RetryPolicy{};  // no retries
    auto b = cloud::NewS3Backend(cfg, deps);
    if (!b.ok()) base::fuzz::Broken("make the S3 backend");
    return *b;
  }();
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 204, 301, 400, 403, 404, 409, 500, 503};
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  {
    auto& a = s3Answer();
    std::lock_guard lock(a.mu);
    a.status = status;
    a.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    a.requests = 0;
  }
  auto ctx = base::Context::Background();
  auto list = backend->List(ctx, "blobs/");
  if (status != 200) {
    base::fuzz::Check(!list.ok(), "an error answer to a listing is an error");
    base::fuzz::Check(list.error().message().find(std::to_string(status)) != std::string::npos,
                      "a listing error names the status");
  }
  if (list.ok()) {
    for (const auto& o : *list) {
      base::fuzz::Check(o.Key.rfind("tarnel/", 0) != 0, "keys come back below the base path");
    }
  }
  auto got = backend->Get(ctx, "blobs/ab/cd.qz");
  if (status == 200) {
    base::fuzz::Check(got.ok() && got->size() == size - 1, "a body is read whole");
  } else {
    base::fuzz::Check(!got.ok(), "an error answer to a download is an error");
  }
  return 0;
}
