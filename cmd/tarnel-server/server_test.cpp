// The real server program on loopback: it starts on a fresh home and data
// directory, reports its URL, writes its files, answers /health, shuts down
// in order on SIGTERM, and a restart brings up a successor on the same port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/testing/test_util.h"

namespace {

using tarnel::bootstrap::testing::FileExists;
using tarnel::bootstrap::testing::ReadFile;
using tarnel::bootstrap::testing::WaitUntil;

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port p for which p and p-1 (the local plain-HTTP port beside HTTPS)
// are both free.
int FreePortPair() {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int p = ntohs(a.sin_port);
    close(fd);
    if (p > 2 && PortFree(p) && PortFree(p - 1)) return p;
  }
  return -1;
}

// One plain HTTP/1.1 request to 127.0.0.1:port; the whole answer, or "".
std::string HTTP(int port, const std::string& method, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{}";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

struct Server {
  pid_t pid = -1;
  std::string out_path, err_path;
};

Server Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir) {
  Server s;
  s.out_path = dir + "/stdout";
  s.err_path = dir + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(TARNEL_SERVER_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&s.pid, TARNEL_SERVER_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// Waits up to `timeout` for the process to end; its exit code, or -1 (the
// process is then killed).
int WaitExit(pid_t pid, std::chrono::seconds timeout) {
  int st = 0;
  if (WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout)) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

std::vector<std::string> BaseEnv(const std::string& home, const std::string& data) {
  std::vector<std::string> env{"HOME=" + home, "TARNEL_DATA_DIR=" + data, "PATH=/usr/bin:/bin", "TARNEL_TELEMETRY=0"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

bool Running(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// Whether the process has the file open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path want = fs::canonical(path, ec);
  if (ec) return false;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    if (fs::read_symlink(it->path(), link) == want) return true;
  }
  return false;
}

// Starts the server without a watchdog on a port pair found free, and waits
// until it reports its URL. Another test process may bind the port between
// the check and the server's own bind; the server then leaves at its
// single-instance probe, and the start is tried again on another pair (the
// failed attempt's debug log is removed, so the test sees only its own
// runs). The port is in *port; a server that did not come up is returned
// as it is, for the test to report.
Server StartOnFreePort(const std::vector<std::string>& env, const std::string& home, const std::string& io, int* port) {
  Server s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePortPair();
    if (*port <= 0) return s;
    s = Start({"-no-watchdog", "-port", std::to_string(*port)}, env, io);
    if (s.pid <= 0) return s;
    auto up = [&] { return ReadFile(s.out_path).find("  Web UI: ") != std::string::npos; };
    WaitUntil([&] { return up() || !Running(s.pid); }, std::chrono::seconds(60));
    if (up()) return s;
    const std::string dbg = home + "/tarnel-debug.log";
    const std::string busy = "single-instance: port " + std::to_string(*port) + " already in use";
    if (ReadFile(dbg).find(busy) == std::string::npos) return s;
    std::remove(dbg.c_str());
  }
  return s;
}

// The values of `key=` in the log lines that hold `needle`, in order.
std::vector<std::string> LogValues(const std::string& log, const std::string& needle, const std::string& key) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = log.find(needle, pos)) != std::string::npos) {
    size_t bol = log.rfind('\n', pos);
    size_t eol = log.find('\n', pos);
    std::string line =
        log.substr(bol == std::string::npos ? 0 : bol + 1, eol - (bol == std::string::npos ? 0 : bol + 1));
    std::smatch m;
    if (std::regex_search(line, m, std::regex(key + "=(\"[^\"]*\"|[^ ]*)"))) {
      std::string v = m[1];
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      out.push_back(v);
    }
    pos = eol == std::string::npos ? log.size() : eol;
  }
  return out;
}

TEST(ServerRun, StartsReportsServesAndShutsDownInOrder) {
  base::testing::TempDir home("srv-home"), data("srv-data"), io("srv-io");
  int port = 0;
  Server s = StartOnFreePort(BaseEnv(home.path(), data.path()), home.path(), io.path(), &port);
  ASSERT_GT(port, 0);
  ASSERT_GT(s.pid, 0);

  // No TLS settings and no browser: HTTPS with the local CA; the report
  // names the loopback address whatever the listen address.
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(s.out_path).find("  Web UI: ") != std::string::npos; }, std::chrono::seconds(60)))
      << ReadFile(s.err_path);
  EXPECT_EQ(ReadFile(s.out_path), "  API: " + url + "\n  Web UI: " + url + "\n");
  EXPECT_EQ(ReadFile(home.path() / ".tarnel-backup/server-url.txt"), url);
  std::string id = ReadFile(data.path() / "device_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_TRUE(FileExists(data.path() / "db/tarnel.db"));
  EXPECT_TRUE(FileExists(data.path() / "config.json"));
  EXPECT_TRUE(FileExists(data.path() / "certs/ca.crt"));

  // /health on the local plain-HTTP listener beside HTTPS (port - 1).
  std::string health = HTTP(port - 1, "GET", "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;

  // The debug log never carries the API token, nor any part of it.
  std::string dbg = ReadFile(home.path() / "tarnel-debug.log");
  EXPECT_NE(dbg.find("Tarnel Backup server running"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("  Token: set"), std::string::npos) << dbg;
  EXPECT_FALSE(std::regex_search(dbg, std::regex("Token: [0-9a-f]"))) << dbg;

  // The statuses below need the deferred start finished: a stop that comes
  // before the volume or schedule service is set has nothing to stop there.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(data.path() / "logs/tarnel.log").find("background services started") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << ReadFile(data.path() / "logs/tarnel.log");
  ASSERT_EQ(kill(s.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(s.pid, std::chrono::seconds(60)), 0);

  std::string log = ReadFile(data.path() / "logs/tarnel.log");
  size_t begin = log.find("shutting down services");
  size_t end = log.find("all services stopped");
  ASSERT_NE(begin, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(begin, end);
  const std::vector<std::string> order = {"api listeners",   "staging service",
                                          "backup service",  "notify service",
                                          "restore service", "schedule service",
                                          "volume service",  "mount service",
                                          "sync service",    "patrol service",
                                          "anomaly guard",   "drill service",
                                          "indexer service", "maintenance scheduler",
                                          "health monitor",  "usage ping",
                                          "upload limiter",  "disk write limiter",
                                          "memory guard",    "config mirror",
                                          "log service",     "api server",
                                          "database"};
  EXPECT_EQ(LogValues(log.substr(begin, end - begin), "shutdown step", "step"), order) << log;
  // Steps that had something to stop say so; the others that they had not.
  const std::vector<std::string> statuses = LogValues(log.substr(begin, end - begin), "shutdown step", "status");
  ASSERT_EQ(statuses.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    bool running = order[i] == "api listeners" || order[i] == "staging service" || order[i] == "backup service" ||
                   order[i] == "notify service" || order[i] == "restore service" || order[i] == "mount service" ||
                   order[i] == "sync service" || order[i] == "schedule service" || order[i] == "volume service" ||
                   order[i] == "maintenance scheduler" || order[i] == "upload limiter" ||
                   order[i] == "disk write limiter" || order[i] == "config mirror" || order[i] == "log service" ||
                   order[i] == "api server" || order[i] == "database" || order[i] == "health monitor" ||
                   order[i] == "patrol service" || order[i] == "anomaly guard" || order[i] == "drill service" ||
                   order[i] == "indexer service" || order[i] == "memory guard";
    EXPECT_EQ(statuses[i], running ? "stopped" : "not running") << order[i];
  }
  dbg = ReadFile(home.path() / "tarnel-debug.log");
  EXPECT_NE(dbg.find("Received terminated, shutting down..."), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("Shutdown complete."), std::string::npos) << dbg;
  // The port is free again.
  EXPECT_EQ(HTTP(port - 1, "GET", "/health"), "");
}

// Waits until `path` holds `needle`.
bool WaitForText(const std::string& path, const std::string& needle, std::chrono::seconds timeout) {
  return WaitUntil([&] { return ReadFile(path).find(needle) != std::string::npos; }, timeout);
}

// A successor keeps trying to open the port its predecessor still holds,
// and serves on it once the predecessor is gone.
TEST(ServerRun, SuccessorWaitsForThePortOfItsPredecessor) {
  base::testing::TempDir home("srv-home"), data("srv-data"), io_a("srv-io"), io_b("srv-io");
  auto env = BaseEnv(home.path(), data.path());
  env.push_back("TARNEL_HAS_BROWSER=1");
  int port = 0;
  Server a = StartOnFreePort(env, home.path(), io_a.path(), &port);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForText(a.out_path, "  Web UI: ", std::chrono::seconds(60))) << ReadFile(a.err_path);
  const std::vector<std::string> args = {"-no-watchdog", "-port", std::to_string(port)};
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  auto succ_env = env;
  succ_env.push_back("TARNEL_RESTART_PREDECESSOR=" + std::to_string(a.pid));
  Server b = Start(args, succ_env, io_b.path());
  // Not turned away by the single-instance probe: it waits for the data
  // folder's lock, which the predecessor holds, still running and not yet
  // serving.
  ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(b.pid, data.path() / "server.lock"); }, std::chrono::seconds(60)))
      << ReadFile(b.err_path);
  EXPECT_TRUE(Running(b.pid));
  EXPECT_EQ(ReadFile(b.out_path), "");

  ASSERT_EQ(kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(a.pid, std::chrono::seconds(60)), 0);
  ASSERT_TRUE(WaitForText(b.out_path, "  Web UI: ", std::chrono::seconds(40))) << ReadFile(b.err_path);
  EXPECT_EQ(ReadFile(b.out_path), "  API: " + url + "\n  Web UI: " + url + "\n");
  std::string health = HTTP(port, "GET", "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  ASSERT_EQ(kill(b.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(b.pid, std::chrono::seconds(60)), 0);
}

// The restart endpoint without a watchdog: the process starts its
// successor, shuts down in order and ends with 0; the successor answers on
// the same port.
TEST(ServerRun, RestartEndpointBringsUpASuccessorOnTheSamePort) {
  base::testing::TempDir home("srv-home"), data("srv-data"), io("srv-io");
  auto env = BaseEnv(home.path(), data.path());
  env.push_back("TARNEL_HAS_BROWSER=1");
  int port = 0;
  Server a = StartOnFreePort(env, home.path(), io.path(), &port);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForText(a.out_path, "  Web UI: ", std::chrono::seconds(60))) << ReadFile(a.err_path);

  // A request from this machine's own user needs no token.
  std::string answer = HTTP(port, "POST", "/api/v1/settings/restart");
  if (answer.rfind("HTTP/1.1 404", 0) == 0) {
    kill(a.pid, SIGTERM);
    WaitExit(a.pid, std::chrono::seconds(60));
    FAIL() << "the restart route is not registered in the API server's route table";
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"restarting":true,"under_watchdog":false})"), std::string::npos) << answer;
  EXPECT_EQ(WaitExit(a.pid, std::chrono::seconds(60)), 0) << ReadFile(io.path() / "stderr");
  // The orderly shutdown ran before the process ended.
  std::string log = ReadFile(data.path() / "logs/tarnel.log");
  EXPECT_NE(log.find("all services stopped"), std::string::npos) << log;

  ASSERT_TRUE(
      WaitUntil([&] { return HTTP(port, "GET", "/health").rfind("HTTP/1.1 200", 0) == 0; }, std::chrono::seconds(40)));
  // The successor's process id, from its first debug-log line.
  std::string dbg = ReadFile(home.path() / "tarnel-debug.log");
  std::vector<pid_t> pids;
  std::regex started("main: process started, pid=([0-9]+)");
  for (auto it = std::sregex_iterator(dbg.begin(), dbg.end(), started); it != std::sregex_iterator(); ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  }
  ASSERT_EQ(pids.size(), 2u) << dbg;
  EXPECT_EQ(pids[0], a.pid);
  ASSERT_EQ(kill(pids[1], SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return kill(pids[1], 0) != 0; }, std::chrono::seconds(60)));
}

}  // namespace
