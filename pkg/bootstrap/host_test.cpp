// The URL file, the expected URL, the port probe, the debug log and the
// start-up failure report.
#include "pkg/bootstrap/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/bootstrap/startup_failure.h"
#include "pkg/bootstrap/testing/test_util.h"

namespace tarnel::bootstrap {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WriteFile;

// A listening socket on 127.0.0.1 at a free port.
class Listener {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. Nothing calls accept: the kernel completes connections for the backlog, which is all
  // the probe needs.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd_ lets the destructor run after an explicit Close without closing a number that
  // may by then belong to another file.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Points HOME at a temporary folder for each test, so the debug log and the URL file land there
// and not in the real home. A HOME that was unset comes back as an empty string, which UserHomeDir
// treats the same way.
class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    home_ = tmp_.path().string();
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  base::testing::TempDir tmp_{"bootstrap-test"};
  std::string home_, old_home_;
};

TEST_F(HomeDir, URLFileRoundTripAndReading) {
  EXPECT_EQ(urlFilePath(), home_ + "/.tarnel-backup/server-url.txt");
  EXPECT_EQ(readURLFile(), "");  // no file yet
  writeURLFile("https://127.0.0.1:9275");
  EXPECT_EQ(ReadFile(urlFilePath()), "https://127.0.0.1:9275");  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(urlFilePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.tarnel-backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(ReadFile(debugLogPath()).find("writeURLFile: wrote https://127.0.0.1:9275\n"), std::string::npos);

  const std::pair<std::string, std::string> cases[] = {
      {"  http://127.0.0.1:1 \n", "http://127.0.0.1:1"},
      {"https://x", "https://x"},
      {"ftp://127.0.0.1:1", ""},
      {"127.0.0.1:9275", ""},
      {"", ""},
  };
  // The content is written directly, not through writeURLFile, so that the reader alone is tested
  // on padding, other schemes and an empty file.
  for (const auto& [content, want] : cases) {
    WriteFile(urlFilePath(), content);
    EXPECT_EQ(readURLFile(), want) << content;
  }
}

TEST_F(HomeDir, DebugLogAppendsTimedLines) {
  WriteFile(debugLogPath(), "old line\n");
  debugLog("first");
  debugLog("second");
  std::string log = ReadFile(debugLogPath());
  ASSERT_EQ(log.rfind("old line\n", 0), 0u);
  // "old line\n" is nine bytes long, so this leaves only what the two calls appended.
  std::string rest = log.substr(9);
  // "HH:MM:SS message\n" twice.
  ASSERT_EQ(rest.size(), 2 * 9 + std::string("first\nsecond\n").size());
  EXPECT_EQ(rest[2], ':');
  EXPECT_EQ(rest[5], ':');
  // Index 8 is the space that ends the time stamp; the seven bytes from there are " first\n".
  EXPECT_EQ(rest.substr(8, 7), " first\n");
  EXPECT_EQ(rest.substr(rest.size() - 7), "second\n");
}

TEST(ServerURL, ExpectedURL) {
  struct Case {
    RunSettings s;
    const char* has_browser;
    std::string want;
  };
  RunSettings plain;
  plain.port = 9275;
  RunSettings neg = plain;
  neg.port = -5;
  RunSettings zero = plain;
  zero.port = 0;
  // Only the certificate is set, without a key, which already keeps https even when the browser
  // variable is "1".
  RunSettings cert = plain;
  cert.port = 8443;
  cert.tls_cert_file = "c";
  RunSettings autotls = plain;
  autotls.tls_auto = true;
  const Case cases[] = {
      {plain, nullptr, "https://127.0.0.1:9275"}, {neg, nullptr, "https://127.0.0.1:9275"},
      {neg, "1", "http://127.0.0.1:9275"},        {zero, "1", "http://127.0.0.1:9275"},
      {plain, "true", "https://127.0.0.1:9275"},  {cert, "1", "https://127.0.0.1:8443"},
      {autotls, "1", "https://127.0.0.1:9275"},
  };
  for (const auto& c : cases) {
    // The variable is set or removed for every case, as a value from the case before would
    // otherwise carry over.
    if (c.has_browser) {
      ::setenv("TARNEL_HAS_BROWSER", c.has_browser, 1);
    } else {
      ::unsetenv("TARNEL_HAS_BROWSER");
    }
    EXPECT_EQ(defaultServerURL(c.s), c.want) << (c.has_browser ? c.has_browser : "unset");
  }
  ::unsetenv("TARNEL_HAS_BROWSER");
}

TEST(PortProbe, AnswersOnlyWhenSomethingListens) {
  Listener l;
  EXPECT_TRUE(isPortInUse(l.port()));
  int port = l.port();
  l.Close();
  // With the listener closed the connection is refused, which must not be mistaken for a finished
  // connect.
  EXPECT_FALSE(isPortInUse(port));
  EXPECT_FALSE(isPortInUse(0));
  // Out of range, so it is turned down before a socket is opened.
  EXPECT_FALSE(isPortInUse(70000));
}

TEST(Tail, LastLines) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  auto lines = [](int from, int to, const std::string& eol) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + eol;
    return s;
  };
  // Builds the expected text: line ends stand between lines only, so the last line has none,
  // unlike the output of the helper above.
  auto joined = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::string("line ") + std::to_string(i);
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string want;
    int64_t count;
  };
  const Case cases[] = {
      {"10 lines", lines(1, 10, "\n"), joined(1, 10), 10},
      {"500 lines", lines(1, 500, "\n"), joined(451, 500), 50},
      {"carriage returns dropped", lines(1, 3, "\r\n"), joined(1, 3), 3},
      {"last line without line end", lines(1, 2, "\n") + "line 3", joined(1, 3), 3},
      {"empty", "", "", 0},
      {"a line of 65,536 bytes spoils the tail", "short\n" + std::string(65536, 'a') + "\nshort\n", "", 0},
      {"a line of 65,535 bytes is fine", std::string(65535, 'a') + "\nb\n", std::string(65535, 'a') + "\nb", 2},
  };
  for (const auto& c : cases) {
    WriteFile(dir + "/log", c.content);
    Tail t = tailFile(dir + "/log", 50);
    EXPECT_EQ(t.text, c.want) << c.name;
    EXPECT_EQ(t.count, c.count) << c.name;
  }
  // A missing file gives an empty tail rather than an error.
  Tail missing = tailFile(dir + "/missing", 50);
  EXPECT_EQ(missing.count, 0);
  EXPECT_EQ(missing.text, "");
}

// Here the count is in bytes, not lines. Of 100,000 bytes the last 65,536 remain, starting at
// offset 34,464. The content cycles through the alphabet, so that offset holds 'o' and a start one
// byte off would show as a mismatch.
TEST(Tail, LastBytes) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  std::string big;
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  WriteFile(dir + "/big", big);
  Tail t = readFileLimited(dir + "/big", 65536);
  EXPECT_EQ(t.count, 65536);
  EXPECT_EQ(t.text, big.substr(100000 - 65536));
  WriteFile(dir + "/small", big.substr(0, 100));
  t = readFileLimited(dir + "/small", 65536);
  EXPECT_EQ(t.count, 100);
  EXPECT_EQ(t.text, big.substr(0, 100));
  EXPECT_EQ(readFileLimited(dir + "/missing", 10).count, 0);
}

TEST_F(HomeDir, FailureReport) {
  std::string data = home_ + "/data";
  ::mkdir(data.c_str(), 0755);
  ::mkdir((data + "/logs").c_str(), 0755);
  ::mkdir((data + "/certs").c_str(), 0700);
  // Only two of the four certificate files are created, so the report must show both true and
  // false and cannot pass with one fixed answer.
  WriteFile(data + "/certs/ca.crt", "x");
  WriteFile(data + "/certs/server.key", "x");
  WriteFile(data + "/logs/tarnel.log", "a\nb\n");
  // A crash log that ends in a cut multi-byte character.
  WriteFile(data + "/logs/crash.log", "boom \xe2\x82");
  debugLog("dbg line");
  Listener l;
  // The port has a live listener, which is why port_in_use is expected to be true below.
  setRecordedAPIPort(l.port());

  writeDiagnosticJSON(data);
  std::string path = data + "/startup-failure.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  EXPECT_NE(text.back(), '\n');
  // Compared as raw text, since parsing would hide the indentation and the missing final line end.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"generated_at\": ", 0), 0u);
  auto j = base::JsonParse(text);
  ASSERT_TRUE(j.ok()) << text;
  // Keys are collected in iteration order, so the comparison checks the order of the fields as
  // well as their names. It relies on the parsed object keeping the order of the text.
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "generated_at", "hostname", "hostname_is_ascii", "os", "arch",
                                      "exe_path", "data_dir", "api_port", "port_in_use", "certs", "logs", "watchdog"}));
  EXPECT_EQ((*j)["os"], "linux");
  EXPECT_EQ((*j)["data_dir"], data);
  EXPECT_EQ((*j)["api_port"], l.port());
  EXPECT_EQ((*j)["port_in_use"], true);
  EXPECT_EQ((*j)["certs"]["dir"], data + "/certs");
  EXPECT_EQ((*j)["certs"]["ca_crt_exists"], true);
  EXPECT_EQ((*j)["certs"]["ca_key_exists"], false);
  EXPECT_EQ((*j)["certs"]["server_crt_exists"], false);
  EXPECT_EQ((*j)["certs"]["server_key_exists"], true);
  EXPECT_EQ((*j)["logs"]["tarnel_log_tail"], "a\nb");
  EXPECT_EQ((*j)["logs"]["tarnel_log_tail_lines"], 2);
  EXPECT_EQ((*j)["logs"]["crash_log_content"], "boom \xef\xbf\xbd\xef\xbf\xbd");  // one per invalid byte
  // Counts the bytes in the file, not in the repaired text: "boom " is five bytes and the cut
  // character two, making 7, while the text above takes 11 because each replacement character is
  // three bytes long.
  EXPECT_EQ((*j)["logs"]["crash_log_bytes"], 7);
  EXPECT_EQ((*j)["logs"]["debug_log_path"], home_ + "/tarnel-debug.log");
  EXPECT_NE((*j)["logs"]["debug_log_tail"].get<std::string>().find("dbg line"), std::string::npos);
  EXPECT_EQ((*j)["watchdog"]["max_restarts"], 5);
  EXPECT_EQ((*j)["watchdog"]["crash_window"], "5m0s");
  EXPECT_EQ((*j)["watchdog"]["restart_cooldown"], "10s");
  auto t = base::ParseRFC3339((*j)["generated_at"].get<std::string>());
  EXPECT_TRUE(t.ok());

  // A recorded port of 0 is reported as the default port.
  setRecordedAPIPort(0);
  auto j2 = base::JsonParse(buildDiagnosticJSON(data, {}));
  ASSERT_TRUE(j2.ok());
  EXPECT_EQ((*j2)["api_port"], 9275);
  // The recorded port belongs to the whole process, so the default is put back for tests that run
  // later.
  setRecordedAPIPort(9275);
}

// Removes the HOME that SetUp has just set; TearDown puts the earlier value back.
TEST_F(HomeDir, FailureReportNeedsAHomeFolder) {
  ::unsetenv("HOME");
  std::string data = home_ + "/data2";
  writeDiagnosticJSON(data);
  EXPECT_FALSE(FileExists(data + "/startup-failure.json"));
}

}  // namespace
}  // namespace tarnel::bootstrap

namespace tarnel::bootstrap {
namespace {

// Programs the server starts (a successor, the browser opener) must not
// inherit its sockets and files.
TEST(Descriptors, MarkedCloseOnExecBeyondTheStandardThree) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Confirms that a plain pipe starts without the flag; otherwise the checks after the call would
  // prove nothing.
  ASSERT_EQ(::fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0);
  // Compared with its own earlier value, because the test may be started with standard error in
  // either state.
  const int std_flags = ::fcntl(2, F_GETFD);
  // Acts on every open descriptor of the test process beyond the standard three, not just on this
  // pipe.
  markDescriptorsCloseOnExec();
  EXPECT_NE(::fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(p[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(2, F_GETFD), std_flags);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace tarnel::bootstrap
