// Paced keep-alive load on loopback, shared by the HTTP benchmarks: every
// client connects before the clock of the run starts (so the set-up of the
// client threads and connections on both sides is not measured as request
// latency), then sends its requests spread evenly over the offered rate.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/api/http/testing/client.h"

namespace bench {

struct LoadRun {
  // Per client, the latency in milliseconds of each request that
  // succeeded, in order: index 0 is the first request of the connection.
  std::vector<std::vector<double>> latencies;
  int failures = 0;
  double seconds = 0;
};

struct LoadSpec {
  int port = 0;
  SSL_CTX* tls = nullptr;  // nullptr: plain HTTP
  int clients = 64;
  int per_client = 0;
  double rate = 0;  // offered requests/s over all clients; 0: as fast as they can
  std::string path;
  // Extra request header lines of client c ("" for none).
  std::function<std::string(int)> headers;
  // Touch a fresh stack and heap in each client thread before it connects.
  bool warm_threads = false;
};

inline LoadRun RunLoad(const LoadSpec& spec) {
  using Clock = std::chrono::steady_clock;
  LoadRun run;
  run.latencies.resize(spec.clients);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> started{false};
  Clock::time_point start;
  std::vector<std::thread> clients;
  for (int c = 0; c < spec.clients; ++c) {
    clients.emplace_back([&, c] {
      if (spec.warm_threads) {
        char stack[65536];
        std::memset(stack, 1, sizeof(stack));
        std::string heap(256 << 10, 'x');
        asm volatile("" : : "r"(stack), "r"(heap.data()) : "memory");
      }
      tarnel::api::http::testing::Client cl(spec.port, spec.tls, "localhost");
      ready++;
      while (!started.load()) std::this_thread::yield();
      if (!cl.connected()) {
        failures++;
        return;
      }
      const std::string extra = spec.headers ? spec.headers(c) : std::string();
      auto& lat = run.latencies[c];
      lat.reserve(spec.per_client);
      auto gap =
          spec.rate > 0 ? std::chrono::duration<double>(spec.clients / spec.rate) : std::chrono::duration<double>(0);
      auto next = start + std::chrono::duration_cast<Clock::duration>(gap * (static_cast<double>(c) / spec.clients));
      for (int i = 0; i < spec.per_client; ++i) {
        if (spec.rate > 0) {
          std::this_thread::sleep_until(next);
          next += std::chrono::duration_cast<Clock::duration>(gap);
        }
        auto t0 = Clock::now();
        auto r = cl.Get(spec.path, extra);
        if (!r || r->status != 200) {
          failures++;
          return;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < spec.clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now();
  started = true;
  for (auto& t : clients) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.failures = failures.load();
  return run;
}

// The p-quantile (0..1) of v, sorting it; 0 for an empty list.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace bench
