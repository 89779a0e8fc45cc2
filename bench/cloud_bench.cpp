// The cloud backends against the fixtures' servers on 127.0.0.1, one run
// each: S3 (s3rver), SFTP (sshd) and WebDAV (Apache with mod_dav):
// - puts and gets of 256 objects of 4 MiB, 8 tasks at once, and of one
//   object of 1 GiB, each timed through the backend and as a ratio to the
//   server's own client moving the same bytes to the same server in the
//   same run: curl --aws-sigv4 for S3, `sftp -b` batches for SFTP, `curl -T`
//   and `curl -o` with `-u` for WebDAV (the 4 MiB set with the client as 8
//   runs at once, like the backend's tasks; the object by one run). Ratio =
//   the client's time / the backend's time, each the fastest of 2 rounds,
//   the two sides taking turns to go first.
//   Targets: S3 the 4 MiB set at least 0.9, the 1 GiB object at least 0.8;
//   SFTP 0.8 and 0.5; WebDAV 0.9 and 0.8;
// - the process's peak resident size at most the object size + 128 MiB.
// Dropbox, OneDrive and Google Drive against their fakes
// (tests/fixtures/cloud_fakes.h), run in a child process of their own:
// - the same two measurements with the worker counts of the backup's
//   upload pass (Dropbox 3, OneDrive 5, Google Drive 2 tasks), as a ratio
//   to curl sending the same bytes to the same fake, one request per
//   object for its bytes (besides the small request that opens an upload
//   where the service needs one). Targets: 0.8 for the 4 MiB sets, 0.6 for
//   the 1 GiB object (the backends send it in pieces).
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed. Arguments name the backends to run (s3,
// sftp, webdav, dropbox, onedrive, googledrive; all by default). The files and objects it makes are deleted
// at the end (with the servers' folders).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tasks.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/dropbox.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloud/gdrive.h"
#include "pkg/infra/cloud/onedrive.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_fakes.h"
#include "tests/fixtures/cloud_servers.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSmall = 4 << 20;
constexpr int kSmallCount = 256;
constexpr int kTasks = 8;  // S3, SFTP and WebDAV
constexpr size_t kLarge = size_t{1} << 30;
// Rounds of each measurement, the backend first in even rounds and curl
// first in odd ones.
constexpr int kRounds = 2;
constexpr double kMiB = 1048576.0;

const auto bg = base::Context::Background();
int misses = 0;

void target(const std::string& name, double value, double limit, bool atLeast) {
  const bool met = atLeast ? value >= limit : value <= limit;
  if (!met) ++misses;
  std::printf("target %s %.3f %.3f %s\n", name.c_str(), value, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes what the server and this process left dirty to disk before a
// timed step, so that no step pays for the writing of the one before.
void settle() { ::sync(); }

// The fastest of several timings, in seconds.
struct Best {
  double s = 0;
  void add(double t) { s = s == 0 ? t : std::min(s, t); }
};

bool parallel(int count, int tasks, const std::function<bool(int)>& job) {
  return tarnel::bench::RunParallel(count, tasks, job);
}

base::Bytes pattern(size_t n) { return tarnel::bench::Pattern(n); }

bool writeFile(const fs::path& p, base::ByteView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024 / kMiB;  // ru_maxrss is in KiB
}

// The server's own client moving one object: an upload of `file`, or a
// download into /dev/null.
struct Client {
  virtual ~Client() = default;
  virtual bool put(const std::string& key, const std::string& file) const = 0;
  virtual bool get(const std::string& key) const = 0;
  // A run of several objects in one go (one connection where the client
  // can); by default one run per object.
  virtual bool putAll(const std::vector<std::string>& keys, const std::string& file) const {
    for (const auto& k : keys) {
      if (!put(k, file)) return false;
    }
    return true;
  }
  virtual bool getAll(const std::vector<std::string>& keys) const {
    for (const auto& k : keys) {
      if (!get(k)) return false;
    }
    return true;
  }
  // Deletes what put wrote where the backend cannot reach it; by default
  // the backend's own Delete of the key does.
  virtual void remove(const std::string& key) const { (void)key; }
};

// Runs a client to its end; `output` receives its standard output.
bool runProgram(const std::vector<std::string>& argv, const std::string& what, std::string* output = nullptr) {
  auto r = platform::RunCollect(argv.front(), argv, platform::Environment(), std::chrono::minutes(20));
  if (!r.ok() || !r->status.Success()) {
    std::fprintf(stderr, "%s: %s %s\n", what.c_str(), r.ok() ? r->status.String().c_str() : "",
                 r.ok() ? r->output.c_str() : r.error().message().c_str());
    return false;
  }
  if (output != nullptr) *output = r->output;
  return true;
}

// curl --aws-sigv4.
struct S3Curl final : Client {
  std::string program, endpoint, bucket, user;
  bool run(const std::string& key, const std::string& upload) const {
    std::vector<std::string> argv = {program,  "-sSf",     "--aws-sigv4", "aws:amz:us-east-1:s3",
                                     "--user", user,       "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                     "-o",     "/dev/null"};
    if (!upload.empty()) {
      argv.push_back("-T");
      argv.push_back(upload);
    }
    argv.push_back(endpoint + "/" + bucket + "/" + key);
    return runProgram(argv, "curl " + key);
  }
  bool put(const std::string& key, const std::string& file) const override { return run(key, file); }
  bool get(const std::string& key) const override { return run(key, ""); }
};

// curl -u against the WebDAV server (the folders exist).
struct DAVCurl final : Client {
  std::string program, url, user;
  bool run(const std::string& key, const std::string& upload) const {
    std::vector<std::string> argv = {program, "-sSf", "-u", user, "-o", "/dev/null"};
    if (!upload.empty()) {
      argv.push_back("-T");
      argv.push_back(upload);
    }
    argv.push_back(url + "/" + key);
    return runProgram(argv, "curl " + key);
  }
  bool put(const std::string& key, const std::string& file) const override { return run(key, file); }
  bool get(const std::string& key) const override { return run(key, ""); }
};

// sftp -b: one batch of puts or gets over one connection.
struct SFTPBatch final : Client {
  std::string program, batchDir, identity, knownHosts, login, root;
  int port = 0;
  bool batch(const std::vector<std::string>& lines, const std::string& name) const {
    const std::string file = batchDir + "/" + name + ".batch";
    {
      std::ofstream out(file, std::ios::trunc);
      for (const auto& l : lines) out << l << "\n";
    }
    return runProgram({program, "-q", "-b", file, "-i", identity, "-P", std::to_string(port), "-o",
                       "UserKnownHostsFile=" + knownHosts, "-o", "StrictHostKeyChecking=yes", login},
                      "sftp " + name);
  }
  bool put(const std::string& key, const std::string& file) const override { return putAll({key}, file); }
  bool get(const std::string& key) const override { return getAll({key}); }
  bool putAll(const std::vector<std::string>& keys, const std::string& file) const override {
    std::vector<std::string> lines;
    for (const auto& k : keys) lines.push_back("put " + file + " " + root + "/" + k);
    return batch(lines, "put-" + std::to_string(std::hash<std::string>()(keys.front())));
  }
  bool getAll(const std::vector<std::string>& keys) const override {
    std::vector<std::string> lines;
    for (const auto& k : keys) lines.push_back("get " + root + "/" + k + " /dev/null");
    return batch(lines, "get-" + std::to_string(std::hash<std::string>()(keys.front())));
  }
};

struct Targets {
  double small = 0, large = 0;
  int tasks = kTasks;  // of the 4 MiB set, on both sides
};

// The two measurements of one backend against its server's client.
bool measure(const std::string& name, cloud::Backend& b, const Client& theirs, Targets limits, const fs::path& files) {
  auto key = [](const char* set, int i) { return std::string(set) + "/" + std::to_string(i) + ".bin"; };
  const int tasks = limits.tasks;
  // 256 x 4 MiB on `tasks` tasks; the client as as many runs, each of its
  // share.
  {
    const base::Bytes small = pattern(kSmall);
    const fs::path smallFile = files / "small.bin";
    if (!fs::exists(smallFile) && !writeFile(smallFile, small)) return false;
    Best ourPut, ourGet, theirPut, theirGet;
    auto ours = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok = parallel(kSmallCount, tasks, [&](int i) {
        if (put) return b.Put(bg, key("ours", i), small).ok();
        auto got = b.Get(bg, key("ours", i));
        return got.ok() && got->size() == kSmall;
      });
      (put ? ourPut : ourGet).add(since(t));
      return ok;
    };
    auto client = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok = parallel(tasks, tasks, [&](int task) {
        std::vector<std::string> keys;
        for (int i = task; i < kSmallCount; i += tasks) keys.push_back(key("client", i));
        return put ? theirs.putAll(keys, smallFile.string()) : theirs.getAll(keys);
      });
      (put ? theirPut : theirGet).add(since(t));
      return ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      for (bool put : {true, false}) {
        const bool ok = round % 2 == 0 ? ours(put) && client(put) : client(put) && ours(put);
        if (!ok) return false;
      }
    }
    std::printf(
        "%s 256 x 4 MiB, %d tasks, fastest of %d: backend put %.2f s, get %.2f s; client put %.2f s, get %.2f s\n",
        name.c_str(), tasks, kRounds, ourPut.s, ourGet.s, theirPut.s, theirGet.s);
    target(name + "_put_4MiB_x256", theirPut.s / ourPut.s, limits.small, true);
    target(name + "_get_4MiB_x256", theirGet.s / ourGet.s, limits.small, true);
    parallel(kSmallCount, tasks, [&](int i) {
      theirs.remove(key("client", i));
      return b.Delete(bg, key("ours", i)).ok() && b.Delete(bg, key("client", i)).ok();
    });
  }

  // One object of 1 GiB; the bytes put are freed before the get, so that
  // the process holds one object at a time.
  {
    const fs::path largeFile = files / "large.bin";
    Best ourPut, ourGet, theirPut, theirGet;
    auto ours = [&](bool put) {
      if (put) {
        const base::Bytes large = pattern(kLarge);
        if (!fs::exists(largeFile) && !writeFile(largeFile, large)) return false;
        settle();
        auto t = Clock::now();
        auto st = b.Put(bg, "large/ours.bin", large);
        ourPut.add(since(t));
        if (!st.ok()) std::fprintf(stderr, "%s put 1 GiB: %s\n", name.c_str(), st.message().c_str());
        return st.ok();
      }
      settle();
      auto t = Clock::now();
      auto got = b.Get(bg, "large/ours.bin");
      ourGet.add(since(t));
      if (!got.ok() || got->size() != kLarge) {
        std::fprintf(stderr, "%s get 1 GiB: %s\n", name.c_str(), got.ok() ? "short" : got.error().message().c_str());
        return false;
      }
      return true;
    };
    auto client = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok = put ? theirs.put("large/client.bin", largeFile.string()) : theirs.get("large/client.bin");
      (put ? theirPut : theirGet).add(since(t));
      return ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      for (bool put : {true, false}) {
        // The first put writes the file that the client sends.
        const bool ok = round % 2 == 0 || !fs::exists(largeFile) ? ours(put) && client(put) : client(put) && ours(put);
        if (!ok) return false;
      }
    }
    std::printf("%s 1 GiB, fastest of %d: backend put %.2f s, get %.2f s; client put %.2f s, get %.2f s\n",
                name.c_str(), kRounds, ourPut.s, ourGet.s, theirPut.s, theirGet.s);
    target(name + "_put_1GiB", theirPut.s / ourPut.s, limits.large, true);
    target(name + "_get_1GiB", theirGet.s / ourGet.s, limits.large, true);
    theirs.remove("large/client.bin");
    (void)b.Delete(bg, "large/ours.bin");
    (void)b.Delete(bg, "large/client.bin");
  }
  return true;
}

std::shared_ptr<cloud::Backend> open(const repository::CloudBackendConfig& cfg) {
  auto b = cloud::NewBackendFactory()->Create(cfg, "");
  if (!b.ok()) {
    std::fprintf(stderr, "cloud_bench: %s: %s\n", cfg.Type.c_str(), b.error().message().c_str());
    return nullptr;
  }
  return *b;
}

int runS3(const std::string& curl, const fs::path& files) {
  auto server = fixtures::StartS3Server();
  if (!server.ok()) {
    std::fprintf(stderr, "cloud_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  S3Curl theirs;
  theirs.program = curl;
  theirs.endpoint = s.endpoint();
  theirs.bucket = s.bucket();
  theirs.user = s.accessKey() + ":" + s.secretKey();
  auto b = open(s.BackendConfig());
  if (!b || !measure("s3", *b, theirs, {0.9, 0.8}, files)) return 1;
  return 0;
}

int runSFTP(const fs::path& files) {
  auto server = fixtures::StartSSHD();
  auto sftp = platform::LookPath("sftp");
  if (!server.ok() || !sftp.ok()) {
    std::fprintf(stderr, "cloud_bench: %s\n", server.ok() ? "sftp is missing" : server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  // Both sides trust the server through the same known-hosts file.
  const fs::path home = files / "home";
  fs::create_directories(home / ".ssh");
  const std::string knownHosts = (home / ".ssh" / "known_hosts").string();
  std::ofstream(knownHosts) << "[127.0.0.1]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  const std::string identity = (files / "client_key").string();
  std::ofstream(identity) << s.privateKey();
  fs::permissions(identity, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);
  fs::create_directories(s.root() + "/client");
  fs::create_directories(s.root() + "/large");
  SFTPBatch theirs;
  theirs.program = *sftp;
  theirs.batchDir = files.string();
  theirs.identity = identity;
  theirs.knownHosts = knownHosts;
  theirs.login = s.keyUser() + "@127.0.0.1";
  theirs.root = s.root();
  theirs.port = s.port();
  auto b = open(s.BackendConfig());
  if (!b || !measure("sftp", *b, theirs, {0.8, 0.5}, files)) return 1;
  return 0;
}

int runWebDAV(const std::string& curl, const fs::path& files) {
  auto server = fixtures::StartWebDAV();
  if (!server.ok()) {
    std::fprintf(stderr, "cloud_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  for (const char* folder : {"client", "large"}) {
    if (!s.MakeFolder(folder).ok()) return 1;
  }
  DAVCurl theirs;
  theirs.program = curl;
  theirs.url = s.url();
  theirs.user = s.user() + ":" + s.password();
  auto b = open(s.BackendConfig());
  if (!b || !measure("webdav", *b, theirs, {0.9, 0.8}, files)) return 1;
  return 0;
}

// ---- Dropbox, OneDrive and Google Drive on their fakes ---------------------

// The fakes run in a child process of their own, so that the objects they
// hold count in neither side's resident size. What the parent needs of
// each: its base URL, its settings, its client and one issued token pair.
struct FakeInfo {
  std::string base, clientID, clientSecret, access, refresh;
  int64_t expiry = 0;
  std::map<std::string, std::string> env;
};

// Forks the child before this process starts any thread. The child ends
// when the parent does (its end of the pipe closes).
std::optional<std::map<std::string, FakeInfo>> startFakes() {
  int out[2], hold[2];
  if (::pipe(out) != 0 || ::pipe(hold) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(out[0]);
    ::close(hold[1]);
    base::Json all = base::Json::object();
    std::vector<std::unique_ptr<fixtures::CloudFake>> fakes;
    for (auto start : {fixtures::StartDropboxFake, fixtures::StartOneDriveFake, fixtures::StartGoogleDriveFake}) {
      auto f = start();
      if (!f.ok()) {
        std::fprintf(stderr, "cloud_bench: %s\n", f.error().message().c_str());
        ::_exit(1);
      }
      auto& fake = **f;
      const auto t = fake.Issue();
      base::Json env = base::Json::object();
      for (const auto& [k, v] : fake.Env()) env[k] = v;
      all[fake.provider()] = {
          {"base", fake.base()}, {"client_id", fake.clientID()}, {"client_secret", fake.clientSecret()},
          {"access", t.access},  {"refresh", t.refresh},         {"expiry", t.expiry},
          {"env", env}};
      fakes.push_back(std::move(*f));
    }
    const std::string text = base::JsonEncode(all);
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    ::close(out[1]);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(hold[0]);  // hold[1] stays open while this process lives
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  auto j = base::JsonParse(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  std::map<std::string, FakeInfo> infos;
  for (const auto& [provider, v] : j->items()) {
    FakeInfo i;
    (void)base::JsonGet(v, "base", &i.base);
    (void)base::JsonGet(v, "client_id", &i.clientID);
    (void)base::JsonGet(v, "client_secret", &i.clientSecret);
    (void)base::JsonGet(v, "access", &i.access);
    (void)base::JsonGet(v, "refresh", &i.refresh);
    (void)base::JsonGet(v, "expiry", &i.expiry);
    if (auto* env = base::JsonFind(v, "env"); env != nullptr) {
      for (const auto& [k, val] : env->items()) i.env[k] = val.get<std::string>();
    }
    infos[provider] = std::move(i);
  }
  return infos;
}

cloud::OAuth2BackendDeps fakeDeps(const FakeInfo& f, const std::string& provider) {
  cloud::OAuth2BackendDeps d;
  d.provider = cloud::buildOAuth2Providers([&](const char* name) {
                 auto it = f.env.find(name);
                 return it == f.env.end() ? std::string() : it->second;
               }).at(provider);
  return d;
}

// curl with the bearer token read from a header file (never on the
// command line).
struct BearerCurl : Client {
  std::string program, base, authFile;
  std::vector<std::string> argv(std::initializer_list<std::string> more) const {
    std::vector<std::string> a = {program, "-sSf", "-H", "@" + authFile};
    a.insert(a.end(), more);
    return a;
  }
};

std::string fileRange(const std::string& file) {
  const auto n = static_cast<int64_t>(fs::file_size(file));
  return base::Format("Content-Range: bytes 0-%d/%d", n - 1, n);
}

// Dropbox: one upload call (an upload session for more than 150 MiB: the
// bytes in its start, then the finish) and one download call.
struct DropboxCurl final : BearerCurl {
  std::string root;  // "/<base path>"
  std::string arg(const std::string& key) const {
    return base::JsonEncode(base::Json{{"path", root + "/" + key}, {"mode", "overwrite"}, {"mute", true}});
  }
  bool put(const std::string& key, const std::string& file) const override {
    if (fs::file_size(file) <= cloud::kDropboxSingleUploadMax) {
      return runProgram(argv({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
                              "Dropbox-API-Arg: " + arg(key), "-T", file, "-o", "/dev/null", base + "/2/files/upload"}),
                        "curl " + key);
    }
    std::string started;
    if (!runProgram(argv({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
                          R"(Dropbox-API-Arg: {"close":true})", "-T", file, base + "/2/files/upload_session/start"}),
                    "curl start " + key, &started)) {
      return false;
    }
    std::string sid;
    auto j = base::JsonParse(started);
    if (!j.ok() || !base::JsonGet(*j, "session_id", &sid)) return false;
    const base::Json finish{{"cursor", {{"session_id", sid}, {"offset", static_cast<int64_t>(fs::file_size(file))}}},
                            {"commit", {{"path", root + "/" + key}, {"mode", "overwrite"}}}};
    return runProgram(argv({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
                            "Dropbox-API-Arg: " + base::JsonEncode(finish), "--data-binary", "", "-o", "/dev/null",
                            base + "/2/files/upload_session/finish"}),
                      "curl finish " + key);
  }
  bool get(const std::string& key) const override {
    return runProgram(
        argv({"-X", "POST", "-H", "Dropbox-API-Arg: " + arg(key), "-o", "/dev/null", base + "/2/files/download"}),
        "curl " + key);
  }
};

// OneDrive: one PUT of the content up to 4 MiB, else an upload session
// and one PUT of every byte into it; one GET of the content.
struct OneDriveCurl final : BearerCurl {
  std::string root;  // "<base path>"
  std::string item(const std::string& key) const { return base + "/v1.0/me/drive/root:/" + root + "/" + key + ":"; }
  bool put(const std::string& key, const std::string& file) const override {
    if (fs::file_size(file) <= (4u << 20)) {
      return runProgram(argv({"-T", file, "-o", "/dev/null", item(key) + "/content"}), "curl " + key);
    }
    std::string session;
    if (!runProgram(argv({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}",
                          item(key) + "/createUploadSession"}),
                    "curl session " + key, &session)) {
      return false;
    }
    std::string url;
    auto j = base::JsonParse(session);
    if (!j.ok() || !base::JsonGet(*j, "uploadUrl", &url)) return false;
    // The upload address takes no bearer header.
    return runProgram({program, "-sSf", "-H", fileRange(file), "-T", file, "-o", "/dev/null", url}, "curl " + key);
  }
  bool get(const std::string& key) const override {
    return runProgram(argv({"-o", "/dev/null", item(key) + "/content"}), "curl " + key);
  }
};

// Google Drive: a resumable upload (its start, then one PUT of every byte)
// into the root folder, and one download by the file's id.
struct DriveCurl final : BearerCurl {
  std::string prefix;  // of the file names, unique to this run
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> ids;
  std::string id(const std::string& key) const {
    std::lock_guard l(mu);
    auto it = ids.find(key);
    return it == ids.end() ? "" : it->second;
  }
  bool put(const std::string& key, const std::string& file) const override {
    std::string name = prefix + key;
    std::replace(name.begin(), name.end(), '/', '-');
    std::string location;
    if (!runProgram(
            argv({"-X", "POST", "-H", "Content-Type: application/json; charset=UTF-8", "--data-binary",
                  base::JsonEncode(base::Json{{"name", name}, {"parents", base::Json::array({"root"})}}), "-o",
                  "/dev/null", "-w", "%header{location}", base + "/upload/drive/v3/files?uploadType=resumable"}),
            "curl start " + key, &location)) {
      return false;
    }
    std::string created;
    if (!runProgram(argv({"-H", fileRange(file), "-T", file, location}), "curl " + key, &created)) return false;
    std::string got;
    auto j = base::JsonParse(created);
    if (!j.ok() || !base::JsonGet(*j, "id", &got)) return false;
    std::lock_guard l(mu);
    ids[key] = got;
    return true;
  }
  bool get(const std::string& key) const override {
    return runProgram(argv({"-o", "/dev/null", base + "/drive/v3/files/" + id(key) + "?alt=media"}), "curl " + key);
  }
  void remove(const std::string& key) const override {
    const std::string i = id(key);
    if (!i.empty()) (void)runProgram(argv({"-X", "DELETE", base + "/drive/v3/files/" + i}), "curl delete " + key);
  }
};

// One OAuth2 backend against curl on the same fake, with the worker
// count of the backup's upload pass for that service.
int runOAuth2(const std::string& provider, const std::map<std::string, FakeInfo>& fakes, const std::string& curl,
              const fs::path& files) {
  auto it = fakes.find(provider);
  if (it == fakes.end()) {
    std::fprintf(stderr, "cloud_bench: the %s fake did not start\n", provider.c_str());
    return 1;
  }
  const FakeInfo& f = it->second;
  const std::string basePath = "bench-" + std::to_string(::getpid());
  const std::string authFile = (files / (provider + ".auth")).string();
  std::ofstream(authFile) << "Authorization: Bearer " << f.access << "\n";
  fs::permissions(authFile, fs::perms::owner_read | fs::perms::owner_write);
  auto deps = fakeDeps(f, provider);
  std::shared_ptr<cloud::Backend> b;
  std::unique_ptr<BearerCurl> theirs;
  int tasks = 0;
  if (provider == "dropbox") {
    b = cloud::NewDropboxBackend(f.clientID, f.clientSecret, f.access, f.refresh, f.expiry, basePath, "bench", deps);
    auto c = std::make_unique<DropboxCurl>();
    c->root = "/" + basePath;
    theirs = std::move(c);
    tasks = 3;
  } else if (provider == "onedrive") {
    b = cloud::NewOneDriveBackend("", f.clientID, f.clientSecret, f.access, f.refresh, f.expiry, basePath, "bench",
                                  deps);
    auto c = std::make_unique<OneDriveCurl>();
    c->root = basePath;
    theirs = std::move(c);
    tasks = 5;
  } else {
    b = cloud::NewGoogleDriveBackend("", f.clientID, f.clientSecret, f.access, f.refresh, f.expiry, basePath, "bench",
                                     deps);
    auto c = std::make_unique<DriveCurl>();
    c->prefix = basePath + "-";
    theirs = std::move(c);
    tasks = 2;
  }
  theirs->program = curl;
  theirs->base = f.base;
  theirs->authFile = authFile;
  const bool ok = measure(provider, *b, *theirs, {0.8, 0.6, tasks}, files);
  (void)b->Close();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) which = {"s3", "sftp", "webdav", "dropbox", "onedrive", "googledrive"};
  // The fakes' process is forked first, while this one has no threads.
  std::optional<std::map<std::string, FakeInfo>> fakes;
  for (const auto& w : which) {
    if ((w == "dropbox" || w == "onedrive" || w == "googledrive") && !fakes) {
      fakes = startFakes();
      if (!fakes) {
        std::fprintf(stderr, "cloud_bench: the service fakes did not start\n");
        return 1;
      }
    }
  }
  auto curl = platform::LookPath("curl");
  if (!curl.ok()) {
    std::fprintf(stderr, "cloud_bench: curl is missing\n");
    return 1;
  }
  ::setenv("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1", 1);
  base::testing::TempDir files("tarnel-cloud-bench");
  for (const auto& w : which) {
    int rc = 1;
    if (w == "s3") rc = runS3(*curl, files.path());
    if (w == "sftp") rc = runSFTP(files.path());
    if (w == "webdav") rc = runWebDAV(*curl, files.path());
    if (w == "dropbox" || w == "onedrive" || w == "googledrive") rc = runOAuth2(w, *fakes, *curl, files.path());
    if (rc != 0) {
      std::fprintf(stderr, "cloud_bench: %s failed\n", w.c_str());
      return 1;
    }
  }
  target("peak_rss_MiB", peakRSSMiB(), kLarge / kMiB + 128, false);
  return misses == 0 ? 0 : 1;
}
