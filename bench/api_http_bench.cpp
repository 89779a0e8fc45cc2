// HTTP server throughput and latency: 64 keep-alive clients on loopback
// against a trivial handler, plain and HTTPS (local CA). Reports requests/s
// and p50/p99 latency; the target is p99 under 5 ms at 2,000 requests/s.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/http_load.h"
#include "pkg/api/http/helpers.h"
#include "pkg/api/http/server.h"
#include "pkg/base/json.h"
#include "pkg/infra/certs/certs.h"

namespace {

using namespace tarnel::api;

// Starts a server on its own thread, drives it from this one, then shuts it down and joins. Errors
// before the thread starts may return directly; later ones must reach the cleanup.
void RunLoad(benchmark::State& state, bool tls) {
  const int kClients = 64;
  // With 64 clients, 200 requests each make 12,800 in all; 64 each make 4,096, about two seconds
  // at 2,000 requests/s.
  const int kPerClient = static_cast<int>(state.range(0));
  // Offered load in requests/s over all clients; 0: as fast as they can.
  const double rate = static_cast<double>(state.range(1));
  auto dir = std::filesystem::temp_directory_path() / "tarnel-bench-certs";
  http::ServerOptions o;
  // Port 0 lets the system choose a free port, which srv.Port() gives after Listen.
  o.addr = "127.0.0.1:0";
  o.error_log = [](std::string_view) {};
  // Stays null for the plain run.
  SSL_CTX* ctx = nullptr;
  if (tls) {
    auto cert = tarnel::certs::EnsureLocalCert(dir.string(), {});
    if (!cert.ok()) {
      state.SkipWithError(cert.error().message().c_str());
      return;
    }
    o.tls_cert_file = cert->certFile;
    o.tls_key_file = cert->keyFile;
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (dir / "ca.crt").c_str(), nullptr);
    // The client checks the server's certificate against the local CA, so a chain that does not
    // verify fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  http::Server srv(o, [](http::ResponseWriter& w, http::Request&) {
    base::Json v = base::Json::object();
    v["status"] = "ok";
    http::writeJSON(w, 200, v);
  });
  // Listening before the thread starts means the port is known when the load begins.
  if (!srv.Listen().ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { (void)srv.Serve(); });

  for (auto _ : state) {
    bench::LoadSpec spec;
    spec.port = srv.Port();
    spec.tls = ctx;
    spec.clients = kClients;
    spec.per_client = kPerClient;
    spec.rate = rate;
    spec.path = "/health";
    bench::LoadRun run = bench::RunLoad(spec);
    // Latencies of all clients are pooled, so the percentiles are over requests and not averages
    // of per-client figures.
    std::vector<double> all;
    for (auto& v : run.latencies) all.insert(all.end(), v.begin(), v.end());
    // Leaves by break, not return: destroying the still joinable thread would terminate the
    // program.
    if (all.empty()) {
      state.SkipWithError("no request succeeded");
      break;
    }
    double p50 = bench::Percentile(all, 0.5);
    double p99 = bench::Percentile(all, 0.99);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / run.seconds;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["failures"] = run.failures;
    std::printf("%s (offered %s): %zu requests, %.0f req/s, p50 %.3f ms, p99 %.3f ms, failures %d\n",
                tls ? "https" : "http", rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "max", all.size(),
                static_cast<double>(all.size()) / run.seconds, p50, p99, run.failures);
  }
  (void)srv.Shutdown(std::chrono::seconds(5));
  // Comes after Shutdown, which ends Serve; the thread uses srv by reference and must finish
  // before it is destroyed.
  serving.join();
  if (ctx) SSL_CTX_free(ctx);
  // In the plain run no certificates were made, and removing a folder that does not exist is not
  // an error.
  std::filesystem::remove_all(dir);
}

void BM_HTTPKeepAlive64(benchmark::State& state) { RunLoad(state, false); }
void BM_HTTPSKeepAlive64(benchmark::State& state) { RunLoad(state, true); }

// {requests per client, offered requests/s}: saturation, then the target load.
BENCHMARK(BM_HTTPKeepAlive64)
    ->Args({200, 0})
    ->Args({64, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Real time is used because the server works on another thread, which this thread's CPU time would
// miss.
BENCHMARK(BM_HTTPSKeepAlive64)
    ->Args({200, 0})
    ->Args({64, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
