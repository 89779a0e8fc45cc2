// A server on 127.0.0.1 with a handler of the caller's, served by a thread
// of its own until the object goes: for fuzz targets that answer a client
// under test, or feed the server raw bytes. Header-only; nothing outside
// tests and fuzz targets includes it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pkg/api/http/server.h"

namespace tarnel::api::http::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    if (!opts.error_log) opts.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(opts, std::move(handler));
    if (auto st = server_->Listen(); !st.ok()) {
      std::fprintf(stderr, "listen on 127.0.0.1: %s\n", st.message().c_str());
      std::abort();
    }
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    (void)server_->Shutdown(std::chrono::seconds(2));
    serving_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return server_->Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace tarnel::api::http::testing
