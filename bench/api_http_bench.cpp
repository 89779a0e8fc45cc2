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

#include "pkg/api/certs/certs.h"
#include "pkg/api/http/helpers.h"
#include "pkg/api/http/server.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/base/json.h"

namespace {

using namespace tarnel::api;
using Clock = std::chrono::steady_clock;

void RunLoad(benchmark::State& state, bool tls) {
  const int kClients = 64;
  const int kPerClient = static_cast<int>(state.range(0));
  // Offered load in requests/s over all clients; 0: as fast as they can.
  const double rate = static_cast<double>(state.range(1));
  auto dir = std::filesystem::temp_directory_path() / "tarnel-bench-certs";
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.error_log = [](std::string_view) {};
  SSL_CTX* ctx = nullptr;
  if (tls) {
    auto cert = EnsureLocalCert(dir.string(), {});
    if (!cert.ok()) {
      state.SkipWithError(cert.error().message().c_str());
      return;
    }
    o.tls_cert_file = cert->certFile;
    o.tls_key_file = cert->keyFile;
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (dir / "ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  http::Server srv(o, [](http::ResponseWriter& w, http::Request&) {
    base::Json v = base::Json::object();
    v["status"] = "ok";
    http::writeJSON(w, 200, v);
  });
  if (!srv.Listen().ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { (void)srv.Serve(); });

  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<int> failures{0};
    // Every client connects before the clock of the run starts: the
    // latency of a request on a kept-alive connection, not the set-up of
    // 64 threads and connections on both sides, is what is measured.
    Clock::time_point start;
    std::atomic<int> ready{0};
    std::atomic<bool> started{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        http::testing::Client cl(srv.Port(), ctx, "localhost");
        ready++;
        while (!started.load()) std::this_thread::yield();
        if (!cl.connected()) {
          failures++;
          return;
        }
        lat[c].reserve(kPerClient);
        auto gap = rate > 0 ? std::chrono::duration<double>(kClients / rate) : std::chrono::duration<double>(0);
        auto next = start + std::chrono::duration_cast<Clock::duration>(gap * (static_cast<double>(c) / kClients));
        for (int i = 0; i < kPerClient; ++i) {
          if (rate > 0) {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<Clock::duration>(gap);
          }
          auto t0 = Clock::now();
          auto r = cl.Get("/health");
          if (!r || r->status != 200) {
            failures++;
            return;
          }
          lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    while (ready.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    started = true;
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
      state.SkipWithError("no request succeeded");
      break;
    }
    double p50 = all[all.size() / 2];
    double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["req_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["failures"] = failures.load();
    std::printf("%s (offered %s): %zu requests, %.0f req/s, p50 %.3f ms, p99 %.3f ms, failures %d\n",
                tls ? "https" : "http", rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "max", all.size(),
                static_cast<double>(all.size()) / secs, p50, p99, failures.load());
  }
  (void)srv.Shutdown(std::chrono::seconds(5));
  serving.join();
  if (ctx) SSL_CTX_free(ctx);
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
BENCHMARK(BM_HTTPSKeepAlive64)
    ->Args({200, 0})
    ->Args({64, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
