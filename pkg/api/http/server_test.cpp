#include "pkg/api/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/api/http/helpers.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api::http {
namespace {

using testing::Client;

// A server on a random loopback port, served by a thread of the fixture.
class Running {
 public:
  Running(ServerOptions opts, Handler h) {
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    opts.error_log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      log.emplace_back(line);
    };
    srv = std::make_unique<Server>(std::move(opts), std::move(h));
    auto st = srv->Listen();
    EXPECT_TRUE(st.ok()) << st.message();
    thread = std::thread([this] { result = srv->Serve(); });
  }
  ~Running() {
    if (thread.joinable()) {
      (void)srv->Shutdown(std::chrono::seconds(5));
      thread.join();
    }
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  int port() const { return srv->Port(); }

  std::unique_ptr<Server> srv;
  std::thread thread;
  base::Status result;
  std::mutex mu;
  std::vector<std::string> log;
};

// Echoes what the handler saw.
void Echo(ResponseWriter& w, Request& r) {
  auto body = ReadAll(*r.body, 1 << 20);
  w.header().Set("Content-Type", "text/plain");
  std::string out = r.method + " " + r.path + " q=" + r.Query("q") + " x=" + std::string(r.header.Get("X-Test")) +
                    " body=" + (body.ok() ? *body : "ERR:" + body.error().message());
  (void)w.Write(out);
}

TEST(ServerTest, KeepAliveRequestsOnOneConnection) {
  Running s({}, Echo);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /a/b?q=one HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: 1\r\n\r\n"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a/b q=one x=1 body=");
  EXPECT_EQ(r1->Get("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Get("Date").empty());
  // Two pipelined requests, one with a body, on the same connection.
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r2 = c.Read();
  auto r3 = c.Read();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "POST /p q= x= body=hello");
  EXPECT_EQ(r3->body, "GET /g q= x= body=");
  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10000));
}

TEST(ServerTest, ChunkedRequestBodyAndBodyLimit) {
  Running s({}, [](ResponseWriter& w, Request& r) {
    auto limited = LimitBody(std::move(r.body), 10);
    auto body = ReadAll(*limited, 1 << 20);
    if (!body.ok()) {
      writeError(w, 413, "too_large", body.error().message());
      return;
    }
    (void)w.Write("got:" + *body);
  });
  Client c(s.port());
  // Exactly the limit, in two chunks.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:abcdefghij");
  // One byte more fails the read.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nabcdefghijk"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":{\"code\":\"too_large\",\"message\":\"http: request body too large\"}}\n");
}

TEST(ServerTest, StreamedAndBufferedResponses) {
  Running s({}, [](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      w.header().Set("Content-Type", "application/octet-stream");
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("part" + std::to_string(i) + ";");
        ASSERT_TRUE(w.Flush().ok());
      }
    } else if (r.path == "/big") {
      (void)w.Write(std::string(100000, 'x'));
    } else if (r.path == "/length") {
      w.header().Set("Content-Length", "6");
      (void)w.Write("abc");
      (void)w.Write("def");
      EXPECT_FALSE(w.Write("g").ok());  // more than declared
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x").ok());
    } else {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello");
    }
  });
  Client c(s.port());
  auto r = c.Get("/stream");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "part0;part1;part2;");
  r = c.Get("/big");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, std::string(100000, 'x'));
  r = c.Get("/length");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "abcdef");
  r = c.Get("/empty");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The connection is still in step: no stray body bytes after HEAD.
  r = c.Get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Running s({}, Echo);
  Client c(s.port());
  ASSERT_TRUE(c.Send("PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /u q= x= body=abc");
}

TEST(ServerTest, MalformedAndOversizedRequests) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Running s(o, Echo);
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("NOT HTTP AT ALL\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));  // no Host
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

// Requests whose target or Host cannot be taken at face value.
TEST(ServerTest, AmbiguousPathsAndHostsAreRefused) {
  Running s({}, Echo);
  struct Case {
    std::string request;
    int status;
    std::string body;  // the start of the answer's body
  } cases[] = {
      {"GET /index.html%00.png HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request: invalid path"},
      {"GET /a/%00 HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request: invalid path"},
      {"GET /a HTTP/1.1\r\nHost: h\r\nHost: evil\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"GET /a HTTP/1.0\r\nHost: h\r\nhost: h\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      // An escaped percent sign decodes to the text "%00", not to a NUL.
      {"GET /a%2500 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "GET /a%2500"},
      // The rule is about paths; a query value is the handler's to judge.
      {"GET /a?q=%00 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "GET /a q="},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body.substr(0, c.body.size()), c.body) << c.request;
  }
}

// A handler whose "/slow" requests wait until they are released; every
// other request is answered "ok" at once.
struct SlowGate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/slow") {
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      (void)w.Write("ok");
    };
  }
  // n connections, each with a "/slow" request inside the handler; fewer
  // when they do not all get in within 20 s.
  std::vector<std::unique_ptr<Client>> Occupy(int port, int n) {
    std::vector<std::unique_ptr<Client>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<Client>(port));
      if (!out.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")) out.pop_back();
    }
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= n; })) out.clear();
    return out;
  }
  // Lets the waiting requests end; each of the clients reads its "ok".
  void ReleaseAndRead(std::vector<std::unique_ptr<Client>>& clients) {
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& c : clients) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
  }
};

// Past the cap the connection idle the longest makes room; when every
// connection is busy, the new one is closed.
TEST(ServerTest, ConnectionCapClosesTheLongestIdleConnection) {
  ServerOptions o;
  o.max_conns = 3;
  SlowGate gate;
  Handler h = gate.handler();
  {
    Running s(o, h);
    // Three keep-alive connections, idle in the order they were used.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<Client>(s.port()));
      ASSERT_TRUE(idle.back()->Get("/"));
    }
    // A connection counts as idle once its thread waits for the next
    // request, which may be a moment after the client has its answer: a
    // fourth connection is tried until one gets in.
    std::unique_ptr<Client> fourth;
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      fourth = std::make_unique<Client>(s.port());
      auto r = fourth->Get("/");
      return r && r->body == "ok";
    }));
    EXPECT_TRUE(idle[0]->WaitClosed(10000));  // the oldest idle one
    for (int i = 1; i < 3; ++i) {
      auto again = idle[i]->Get("/");
      ASSERT_TRUE(again) << i;
      EXPECT_EQ(again->body, "ok");
    }
  }
  {
    Running s(o, h);
    auto busy = gate.Occupy(s.port(), 3);
    ASSERT_EQ(busy.size(), 3u);
    Client extra(s.port());
    EXPECT_TRUE(extra.WaitClosed(10000));
    gate.ReleaseAndRead(busy);
    bool logged = false;
    for (const auto& line : s.Log()) logged |= line.find("http: connection limit 3 reached") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// A connection from the loopback address `ip` (127.0.0.2 and the like are
// this machine too) that sends one GET and reads the answer's status.
int GetFrom(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0) {
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (got.size() < 12 && poll(&p, 1, 30000) > 0) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.size() >= 12) status = std::stoi(got.substr(9, 3));
    }
  }
  close(fd);
  return status;
}

TEST(ServerTest, SilentConnectionsAreClosedAfterTheHandshakeTimeout) {
  ServerOptions o;
  o.read_timeout = std::chrono::seconds(60);
  o.idle_timeout = std::chrono::seconds(60);
  o.handshake_timeout = std::chrono::milliseconds(300);
  Running s(o, Echo);
  {
    Client c(s.port());  // connects and sends nothing
    EXPECT_TRUE(c.WaitClosed(20000));
  }
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET / HT"));  // a request line that never ends
    EXPECT_TRUE(c.WaitClosed(20000));
  }
  {
    // Past the first request the connection keeps the idle timeout.
    Client c(s.port());
    ASSERT_TRUE(c.Get("/"));
    EXPECT_FALSE(c.WaitClosed(1500));
    auto again = c.Get("/?q=2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET / q=2 x= body=");
  }
}

TEST(ServerTest, OneAddressHoldsOnlyItsShareOfTheConnections) {
  ServerOptions o;
  o.max_conns = 10;
  o.max_conns_per_addr = 2;
  SlowGate gate;
  Handler h = gate.handler();
  Running s(o, h);
  auto busy = gate.Occupy(s.port(), 2);
  ASSERT_EQ(busy.size(), 2u);
  // 127.0.0.1 holds its two: a third from it is closed, well below the cap;
  // another address still gets in.
  Client third(s.port());
  EXPECT_TRUE(third.WaitClosed(10000));
  EXPECT_EQ(GetFrom("127.0.0.2", s.port()), 200);
  gate.ReleaseAndRead(busy);
  bool logged = false;
  for (const auto& line : s.Log())
    logged |= line.find("connection limit of 2 per address reached") != std::string::npos;
  EXPECT_TRUE(logged);
  // Idle now: a new connection of the address takes the place of the one
  // idle the longest.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    Client next(s.port());
    auto r = next.Get("/");
    return r && r->body == "ok";
  }));
}

TEST(ServerTest, AnswerWithoutReadingTheBodyReachesTheClient) {
  // The handler answers at once and closes; the client is still sending.
  Handler h = [](ResponseWriter& w, Request&) {
    w.header().Set("Connection", "close");
    w.WriteHeader(413);
    (void)w.Write("too large");
  };
  Running s(ServerOptions{}, h);
  Client c(s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10737418240\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "too large");
  // A client that goes on sending (as one that reads the answer only once
  // its upload stops) is not reset: several MiB more than the socket
  // buffers hold are taken and dropped before the connection ends.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.Send(chunk)) << "reset after " << i << " MiB";
  EXPECT_TRUE(c.WaitClosed(20000));

  // One that never stops is cut off: the server does not read a refused
  // upload of 10 GB to its end (nor for seconds), only a bounded part.
  Client endless(s.port());
  ASSERT_TRUE(endless.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10737418240\r\n\r\n"));
  auto refused = endless.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  int sent = 0;
  while (sent < 512 && endless.Send(chunk)) ++sent;
  EXPECT_LT(sent, 128) << "MiB the server took of a refused body";
}

// A connection thread that cannot be made closes that connection; the
// server keeps serving.
TEST(ServerTest, FailedThreadCreationClosesOnlyThatConnection) {
  std::atomic<bool> fail{true};
  std::atomic<int> refused{0};
  ServerOptions o;
  o.start_thread = [&](std::function<void()> fn) {
    if (fail.load()) {
      ++refused;
      throw std::system_error(EAGAIN, std::generic_category(), "thread creation failed");
    }
    return std::thread(std::move(fn));
  };
  Running s(o, Echo);
  Client first(s.port());
  ASSERT_TRUE(first.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(first.WaitClosed(10000));
  EXPECT_GE(refused.load(), 1);
  fail = false;
  Client second(s.port());
  auto r = second.Get("/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  bool logged = false;
  for (const auto& line : s.Log()) logged |= line.find("http: cannot start a connection thread") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Drain closes the listening socket at once, answers requests read later
// with 503, and returns only once the running handlers have.
TEST(ServerTest, DrainRefusesNewWorkAndWaitsForRunningHandlers) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<bool> handlerDone{false};
  Running s({}, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      handlerDone = true;
    }
    (void)w.Write("done");
  });
  const int port = s.port();
  Client keepAlive(port);
  ASSERT_TRUE(keepAlive.Get("/"));
  Client active(port);
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> drained{false};
  bool handlerDoneAtDrain = false;
  base::Status st;
  std::thread drainer([&] {
    st = s.srv->Drain(std::chrono::seconds(20));
    handlerDoneAtDrain = handlerDone.load();
    drained = true;
  });
  // New connections are refused by the kernel.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !Client(port).connected(); }));
  // A request on an open connection is answered 503 and the connection ends.
  auto late = keepAlive.Get("/");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->Get("Connection"), "close");
  EXPECT_FALSE(drained.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  drainer.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(handlerDoneAtDrain);
}

TEST(ServerTest, ReadAndIdleTimeoutsCloseTheConnection) {
  ServerOptions o;
  o.read_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  Running s(o, Echo);
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHo"));  // a header that never ends
    EXPECT_TRUE(c.WaitClosed(10000));
  }
  {
    Client c(s.port());
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_TRUE(c.WaitClosed(10000));  // idle after the answer
  }
  {
    Client c(s.port());
    // A body that stops halfway: the handler's read fails, not hangs.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.WaitClosed(10000));
  }
}

TEST(ServerTest, HandlerCrashEndsTheConnectionAndIsLogged) {
  Running s({}, [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  Client c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(c.Read());
  auto log = s.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log[0].find("boom"), std::string::npos);
}

TEST(ServerTest, GracefulShutdownFinishesActiveRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Running s({}, [&](ResponseWriter& w, Request&) {
    {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("done");
  });
  Client idle(s.port());
  Client active(s.port());
  ASSERT_TRUE(active.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> stopped{false};
  base::Status st;
  std::thread stopper([&] {
    st = s.srv->Shutdown(std::chrono::seconds(10));
    stopped = true;
  });
  EXPECT_TRUE(idle.WaitClosed(10000));  // idle connections end at once
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(st.ok()) << st.message();
  s.thread.join();
  EXPECT_TRUE(base::Is(s.result, ErrServerClosed));
  Client late(s.port());
  EXPECT_FALSE(late.connected() && late.Get("/"));
}

TEST(ServerTest, ClientHangUpCancelsTheRequestContext) {
  std::atomic<int> outcome{0};  // 1: cancelled, 2: ran out of time
  std::atomic<bool> entered{false};
  base::Context seen = base::Context::Background();
  std::mutex mu;
  Running s({}, [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = r.ctx;
    }
    entered = true;
    // A handler that waits for slow work, watching its request.
    outcome = r.ctx.WaitFor(std::chrono::seconds(30)) ? 1 : 2;
    (void)w.Write("late");
  });
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }  // the client goes away
  ASSERT_TRUE(base::testing::WaitUntil([&] { return outcome != 0; }, std::chrono::seconds(40)));
  EXPECT_EQ(outcome.load(), 1);

  // A request that is answered normally ends its context once served.
  entered = false;
  outcome = 0;
  Running quick({}, [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = r.ctx;
    }
    EXPECT_FALSE(r.ctx.Done());
    (void)w.Write("ok");
  });
  Client c(quick.port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(seen.Done());
}

TEST(ServerTest, PrestartedThreadsServeAndMoreAreMadeOnDemand) {
  ServerOptions o;
  o.prestart_workers = 2;
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  {
    Running s(o, [&](ResponseWriter& w, Request&) {
      int now = ++inside;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      (void)w.Write("ok");
    });
    // Five connections at once: two prestarted threads and three new ones
    // serve them side by side.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Client>(s.port()));
      ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    EXPECT_TRUE(base::testing::WaitUntil([&] { return peak >= 5; }));
    EXPECT_EQ(peak.load(), 5);
    release = true;
    for (auto& c : clients) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
    clients.clear();
    // Threads freed by ended connections serve the next ones.
    for (int i = 0; i < 8; ++i) {
      Client c(s.port());
      auto r = c.Get("/");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
  }  // the server ends with every parked thread
}

// Thread-local state of a connection thread (the crypto library keeps its
// per-thread random generator there) is torn down before the server's
// destructor returns, so none of it races with the end of the process.
std::atomic<int> g_live_thread_state{0};
struct ThreadState {
  ThreadState() { ++g_live_thread_state; }
  ~ThreadState() {
    // A slow tear-down shows a destructor that returns before it is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --g_live_thread_state;
  }
};

TEST(ServerTest, NoConnectionThreadOutlivesTheServer) {
  ServerOptions o;
  o.prestart_workers = 2;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  {
    Running s(o, [&](ResponseWriter& w, Request&) {
      thread_local ThreadState state;
      ++inside;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      (void)w.Write("ok");
    });
    // Four connections at once: the prestarted threads and two made on
    // demand each build their state.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(s.port()));
      ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    ASSERT_TRUE(base::testing::WaitUntil([&] { return inside == 4; }));
    EXPECT_EQ(g_live_thread_state.load(), 4);
    release = true;
    for (auto& c : clients) EXPECT_TRUE(c->Read());
  }
  EXPECT_EQ(g_live_thread_state.load(), 0);
}

TEST(ServerTest, ShutdownReportsTheDeadline) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  Running s({}, [&](ResponseWriter&, Request&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Client c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto st = s.srv->Shutdown(std::chrono::milliseconds(100));
  EXPECT_TRUE(base::Is(st, base::ErrDeadlineExceeded));
  release = true;
}

TEST(ServerTest, ListenFailsOnABusyPort) {
  Running s({}, Echo);
  ServerOptions o;
  o.addr = "127.0.0.1:" + std::to_string(s.port());
  Server other(o, Echo);
  auto st = other.Listen();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("address already in use"), std::string::npos);
}

TEST(ServerTest, OwnerOfThePeerSocketDecidesDirectlyLocal) {
  struct Case {
    const char* name;
    PeerOwnerLookup lookup;
    bool local;
  };
  const std::vector<Case> cases = {
      {"same user", [](std::string_view, std::string_view) { return std::optional<uint32_t>(CurrentUid()); }, true},
      {"another user", [](std::string_view, std::string_view) { return std::optional<uint32_t>(CurrentUid() + 1); },
       false},
      {"owner unknown", [](std::string_view, std::string_view) { return std::optional<uint32_t>(); }, false},
      {"system lookup", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> lookups{0};
    ServerOptions o;
    if (c.lookup) {
      o.owner_lookup = [&, f = c.lookup](std::string_view a, std::string_view b) {
        lookups++;
        return f(a, b);
      };
    }
    Running s(o, [](ResponseWriter& w, Request& r) { (void)w.Write(isDirectlyLocal(r) ? "local" : "remote"); });
    Client cl(s.port());
    for (int i = 0; i < 2; ++i) {
      auto r = cl.Get("/");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, c.local ? "local" : "remote");
    }
    if (c.lookup) {
      EXPECT_EQ(lookups.load(), 1);  // once per connection
    }
  }
}

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnel-tls-" + base::HexEncode(base::RandomBytes(6).value()));
    auto r = certs::EnsureLocalCert(dir_.string(), {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    cert_ = *r;
    trusting_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(trusting_, (dir_ / "ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(trusting_, SSL_VERIFY_PEER, nullptr);
    strict_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(strict_, SSL_VERIFY_PEER, nullptr);  // trusts nothing
  }
  void TearDown() override {
    SSL_CTX_free(trusting_);
    SSL_CTX_free(strict_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  certs::LocalCert cert_;
  SSL_CTX* trusting_ = nullptr;
  SSL_CTX* strict_ = nullptr;
};

TEST_F(TLSServerTest, ServesHTTPSWithTheLocalCAAndLogsFailedHandshakes) {
  ServerOptions o;
  o.tls_cert_file = cert_.certFile;
  o.tls_key_file = cert_.keyFile;
  Running s(o, [](ResponseWriter& w, Request& r) { (void)w.Write(r.tls ? "tls" : "plain"); });
  {
    Client c(s.port(), trusting_, "localhost");
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 2; ++i) {  // keep-alive over TLS
      auto r = c.Get("/health");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "tls");
    }
  }
  {
    Client c(s.port(), strict_);
    EXPECT_TRUE(c.handshake_failed());
  }
  // The failed handshake reaches the error log once the server sees it.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !s.Log().empty(); }));
  auto log = s.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("http: TLS handshake error from 127.0.0.1:", 0), 0u) << log[0];
}

TEST_F(TLSServerTest, ConnectionsThatNeverStartTLSAreClosedAndGiveWay) {
  ServerOptions o;
  o.tls_cert_file = cert_.certFile;
  o.tls_key_file = cert_.keyFile;
  o.handshake_timeout = std::chrono::milliseconds(300);
  {
    Running s(o, [](ResponseWriter& w, Request&) { (void)w.Write("tls"); });
    Client silent(s.port());  // TCP only
    EXPECT_TRUE(silent.WaitClosed(20000));
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      for (const auto& line : s.Log()) {
        if (line.find("TLS handshake error") != std::string::npos && line.find("i/o timeout") != std::string::npos)
          return true;
      }
      return false;
    }));
  }
  // At the cap, a connection still in its handshake makes room for a new
  // one (long before its timeout).
  o.handshake_timeout = std::chrono::seconds(60);
  o.max_conns = 3;
  Running s(o, [](ResponseWriter& w, Request&) { (void)w.Write("tls"); });
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(s.port()));
  Client real(s.port(), trusting_, "localhost");
  ASSERT_TRUE(real.connected());
  auto r = real.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls");
  EXPECT_TRUE(silent[0]->WaitClosed(20000));
}

TEST_F(TLSServerTest, MissingKeyFileEndsServe) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.tls_cert_file = cert_.certFile;
  o.tls_key_file = (dir_ / "absent.key").string();
  Server srv(o, Echo);
  ASSERT_TRUE(srv.Listen().ok());
  auto st = srv.Serve();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("tls: failed to load key pair"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::api::http
