// Fixtures of the client's in-process tests: a run of the program with an
// environment of its own (a fresh home folder, chosen variables, standard
// input, a terminal or none, a clock and sleeps that are only recorded),
// and a fake API on 127.0.0.1 that answers by route and records requests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/cli/env.h"
#include "pkg/cli/root.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::cli::testing {

using httpclient::testing::HTTPResponse;
using httpclient::testing::kCloseUnanswered;

struct ProgramResult {
  int code = -1;
  std::string out, err;
};

class Harness {
 public:
  Harness() { ::mkdir(home().c_str(), 0755); }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }

  std::map<std::string, std::string> vars;
  std::string input;                 // standard input
  bool terminal = false;             // standard output and error are terminals
  std::optional<std::string> typed;  // the terminal's answer to a prompt; none: no terminal
  std::vector<std::string> prompts;
  std::vector<base::Duration> sleeps;
  int64_t now = 1'700'000'000'000'000;
  std::string workingDir = "/work/here";

  // Speaks plain HTTP to the fake on 127.0.0.1.
  void UseServer(int port) {
    vars["TARNEL_PORT"] = std::to_string(port);
    vars["TARNEL_TLS"] = "0";
  }

  ProgramResult Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    std::istringstream in(input);
    Env e;
    e.getenv = [this](const std::string& name) {
      if (name == "HOME") return home();
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    e.in = &in;
    e.out = &out;
    e.err = &err;
    e.outTerminal = e.errTerminal = terminal;
    e.askSecret = [this](const std::string& prompt) -> base::Result<std::string> {
      prompts.push_back(prompt);
      if (!typed) return base::Error("no terminal");
      return *typed;
    };
    e.sleep = [this](base::Duration d) { sleeps.push_back(d); };
    e.nowMicros = [this] { return now; };
    e.workingDir = workingDir;
    ProgramResult r;
    r.code = Main(args, std::move(e));
    r.out = out.str();
    r.err = err.str();
    return r;
  }

 private:
  base::testing::TempDir dir_{"cli-test"};
};

// A request as the fake saw it.
struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

class FakeAPI {
 public:
  // A route answers with a whole HTTP answer (HTTPResponse), or
  // kCloseUnanswered.
  using Route = std::function<std::string(const SeenRequest&)>;

  FakeAPI() : server_([this](const std::string& raw) { return handle(raw); }) {}

  int port() const { return server_.port(); }
  // Routes match the method and the path without its query.
  void On(const std::string& method, const std::string& path, Route r) {
    std::lock_guard<std::mutex> lk(mu_);
    routes_[method + " " + path] = std::move(r);
  }
  void Reply(const std::string& method, const std::string& path, int status, const std::string& body) {
    On(method, path, [status, body](const SeenRequest&) { return HTTPResponse(status, body); });
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // The requests to one path, in order.
  std::vector<SeenRequest> requestsTo(const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  std::string handle(const std::string& raw) {
    SeenRequest r;
    const size_t eol = raw.find("\r\n");
    std::istringstream first(raw.substr(0, eol));
    first >> r.method >> r.target;
    const size_t head = raw.find("\r\n\r\n");
    size_t pos = eol + 2;
    while (pos < head) {
      const size_t next = raw.find("\r\n", pos);
      const std::string line = raw.substr(pos, next - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next + 2;
    }
    r.body = head == std::string::npos ? "" : raw.substr(head + 4);
    Route route;
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(r);
      auto it = routes_.find(r.method + " " + r.path());
      if (it != routes_.end()) route = it->second;
    }
    if (!route)
      return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 "
             "page not found\n";
    return route(r);
  }

  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  httpclient::testing::LoopbackServer server_;  // last: it stops before the routes go
};

}  // namespace tarnel::cli::testing
