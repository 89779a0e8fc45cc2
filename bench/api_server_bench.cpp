// The API server under load: authenticated requests (API token header,
// through the whole outer chain, the router and withAuth) from 64
// keep-alive clients on loopback, plain and HTTPS, saturated and paced at
// 2,000 requests/s (target: p99 under 5 ms); and withAuth itself, in
// process. Each client's first request (connection set-up, the server's
// connection thread starting) is reported apart from the steady state.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/http_load.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/base/log.h"
#include "pkg/infra/certs/certs.h"

namespace {

using namespace tarnel::api;

void Quiet() {
  struct Null : base::LogHandler {
    bool Enabled(base::LogLevel l) const override { return l >= base::LogLevel::Error; }
    void Handle(const base::LogRecord&) override {}
  };
  base::SetDefaultLogger(base::Logger(std::make_shared<Null>()));
}

void RunLoad(benchmark::State& state, bool tls) {
  Quiet();
  const int kClients = 64;
  const int kPerClient = static_cast<int>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  // Token authentication from loopback: no localhost trust; each client
  // names its own address (proxy trust) so the per-address limit of 600 a
  // minute does not cut the run short.
  ::setenv("TARNEL_LOCALHOST_AUTH", "0", 1);
  ::setenv("TARNEL_TRUST_PROXY", "1", 1);
  auto made = NewServer(std::make_shared<tarnel::app::Container>(), 0, "127.0.0.1");
  ::unsetenv("TARNEL_LOCALHOST_AUTH");
  ::unsetenv("TARNEL_TRUST_PROXY");
  if (!made.ok()) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto srv = *made;
  auto dir = std::filesystem::temp_directory_path() / "tarnel-api-server-bench";
  SSL_CTX* ctx = nullptr;
  if (tls) {
    auto cert = tarnel::certs::EnsureLocalCert(dir.string(), {});
    if (!cert.ok()) {
      state.SkipWithError(cert.error().message().c_str());
      return;
    }
    srv->SetTLS(cert->certFile, cert->keyFile);
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (dir / "ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (auto st = srv->Start(); !st.ok()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  const int port = srv->BoundPort();
  const std::string token = srv->Token();

  for (auto _ : state) {
    bench::LoadSpec spec;
    spec.port = port;
    spec.tls = ctx;
    spec.clients = kClients;
    spec.per_client = kPerClient;
    spec.rate = rate;
    spec.path = "/api/v1/auth/logout";
    spec.headers = [&token](int c) {
      return "X-Tarnel-Token: " + token + "\r\nX-Real-IP: 10.9." + std::to_string(c) + ".1\r\n";
    };
    spec.warm_threads = true;
    bench::LoadRun run = bench::RunLoad(spec);
    const double secs = run.seconds;
    const int failures = run.failures;
    // Each client's first request apart from the steady state.
    std::vector<double> steady, first;
    for (auto& v : run.latencies) {
      if (v.empty()) continue;
      first.push_back(v.front());
      steady.insert(steady.end(), v.begin() + 1, v.end());
    }
    std::vector<double> all = steady;
    all.insert(all.end(), first.begin(), first.end());
    if (steady.empty()) {
      state.SkipWithError("no request succeeded");
      break;
    }
    double n = static_cast<double>(all.size());
    double p50 = bench::Percentile(all, 0.5), p99 = bench::Percentile(all, 0.99);
    double s50 = bench::Percentile(steady, 0.5), s99 = bench::Percentile(steady, 0.99);
    double f99 = bench::Percentile(first, 0.99);
    state.counters["req_per_s"] = n / secs;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["steady_p99_ms"] = s99;
    state.counters["first_p99_ms"] = f99;
    state.counters["failures"] = failures;
    std::printf(
        "api %s (offered %s): %.0f requests, %.0f req/s, p50 %.3f ms, p99 %.3f ms; steady p50 %.3f ms, p99 %.3f ms; "
        "first request of a connection p99 %.3f ms; failures %d\n",
        tls ? "https" : "http", rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "max", n, n / secs, p50,
        p99, s50, s99, f99, failures);
  }
  (void)srv->Stop();
  if (ctx) SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
}

void BM_APIServerHTTP64(benchmark::State& state) { RunLoad(state, false); }
void BM_APIServerHTTPS64(benchmark::State& state) { RunLoad(state, true); }

BENCHMARK(BM_APIServerHTTP64)
    ->Args({200, 0})
    ->Args({128, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_APIServerHTTPS64)
    ->Args({200, 0})
    ->Args({128, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// withAuth alone: token and session credentials, many client addresses.
void BM_WithAuth(benchmark::State& state) {
  Quiet();
  bool session = state.range(0) == 1;
  auto clock = std::make_shared<base::FakeClock>();
  ServerDeps deps;
  deps.clock = clock;
  ::setenv("TARNEL_LOCALHOST_AUTH", "0", 1);
  auto made = NewServer(nullptr, 0, "127.0.0.1", deps);
  ::unsetenv("TARNEL_LOCALHOST_AUTH");
  if (!made.ok()) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto srv = *made;
  std::string sessionToken;
  if (session) {
    http::RecordingWriter w;
    auto r = http::NewRequest("GET", "/");
    sessionToken = srv->createSession(w, r);
  }
  http::Handler h = srv->withAuth([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  std::vector<std::string> addrs;
  for (int i = 0; i < 256; ++i) addrs.push_back("10.1." + std::to_string(i) + ".9:4000");
  size_t i = 0;
  for (auto _ : state) {
    http::Request r = http::NewRequest("GET", "/api/v1/x");
    r.remote_addr = addrs[i++ % addrs.size()];
    r.host = "backup.example";
    if (session) {
      r.header.Set("X-Session-Token", sessionToken);
    } else {
      r.header.Set("X-Tarnel-Token", srv->Token());
    }
    http::RecordingWriter w;
    h(w, r);
    if (w.status() != 204) {
      state.SkipWithError("refused");
      break;
    }
    // A fresh rate-limit window now and then, as time passes.
    if (i % 100000 == 0) clock->Advance(std::chrono::minutes(2));
  }
}
BENCHMARK(BM_WithAuth)->Arg(0)->Arg(1);

}  // namespace
