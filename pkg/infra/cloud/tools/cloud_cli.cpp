// cloud_cli: drives a cloud backend from a CloudBackendConfig JSON file, and
// stores such a file as a cloud-backend row of a server's data folder.
//
//   cloud_cli CONFIG test        proves the service is reachable and usable
//   cloud_cli CONFIG put K F     stores file F as key K
//   cloud_cli CONFIG get K F     writes key K into file F
//   cloud_cli CONFIG ls P        one "key size" line per object under P
//   cloud_cli CONFIG rm K        removes key K
//   cloud_cli CONFIG trust-host FINGERPRINT
//                                SFTP: records the server's host key in
//                                ~/.ssh/known_hosts when it has this
//                                fingerprint ("SHA256:...", as `ssh-keygen
//                                -l` prints it)
//   cloud_cli CONFIG store-put HASH F     stores file F as blob HASH
//   cloud_cli CONFIG store-get HASH F     writes blob HASH into file F
//   cloud_cli CONFIG store-ls             one blob hash a line
//   cloud_cli CONFIG store-rm HASH        removes blob HASH
//   cloud_cli CONFIG store-manifest-put CLOUDID FILE
//                                uploads a manifest file with its sidecar and
//                                alive index; time and device come from the
//                                file's name (<unix>_<device>.json.zst)
//   cloud_cli CONFIG store-manifests CLOUDID
//                                one RFC 3339 (UTC) time a line
//   cloud_cli CONFIG store-alive CLOUDID  the number of alive hashes (exit 1
//                                when some manifest could not be read)
//   cloud_cli authorize PROVIDER CONFIG [--device]
//                                authorises the application at the provider
//                                ("dropbox", "onedrive", "googledrive"):
//                                prints "open: <URL>" (with --device the
//                                code to enter and the address), waits for
//                                the outcome and stores the tokens in CONFIG
//   cloud_cli CONFIG sync REPO --as cloud://<id>/<sub> --data DIR [--password P]
//                                copies the blobs of the local repository
//                                REPO's newest manifest into the repository
//                                at the configuration's base path + "/" +
//                                <sub>, through a cached store whose blob
//                                index lies in the repository cache folder of
//                                --as below the data folder DIR; P unlocks
//                                REPO's key (no key is stored for the cloud
//                                repository, so an encrypted REPO is
//                                refused); prints "uploaded=N skipped=N
//                                failed=N decrypt_skipped=N aborted=BOOL"
//   cloud_cli add-backend DATA CONFIG
//                                adds CONFIG as a cloud backend of the data
//                                folder DATA (sealed with its machine key)
//                                and prints the new backend id
//
// Tokens that a backend refreshes while a command runs are written back into
// CONFIG (atomically, mode 0600) through the same save rule as the server's.
// Backends are opened through the server's backend factory, so its endpoint
// checks apply (TARNEL_ALLOW_INTERNAL_ENDPOINTS=1 for a server on this
// machine). The store commands work through the cloud repository store with
// an empty prefix, so the repository lies at the configuration's base path. Errors go to standard error with exit
// status 1; no secret of the configuration is ever printed. Test build only.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_sync.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/database.h"

namespace {

using tarnel::repository::CloudBackendConfig;

const char kUsage[] =
    "usage: cloud_cli CONFIG test | CONFIG put KEY FILE | CONFIG get KEY FILE | CONFIG ls PREFIX | CONFIG rm KEY\n"
    "       cloud_cli CONFIG trust-host FINGERPRINT\n"
    "       cloud_cli CONFIG store-put HASH FILE | CONFIG store-get HASH FILE | CONFIG store-ls | CONFIG store-rm "
    "HASH\n"
    "       cloud_cli CONFIG store-manifest-put CLOUDID FILE | CONFIG store-manifests CLOUDID | CONFIG store-alive "
    "CLOUDID\n"
    "       cloud_cli authorize PROVIDER CONFIG [--device]\n"
    "       cloud_cli CONFIG sync REPO --as cloud://ID/SUB --data DIR [--password P]\n"
    "       cloud_cli add-backend DATA CONFIG\n";

// The configuration's secrets, for taking out of anything printed.
std::vector<std::string> secretsOf(const CloudBackendConfig& c) {
  std::vector<std::string> out;
  for (const std::string* s :
       {&c.AccessKey, &c.SecretKey, &c.Password, &c.PrivateKey, &c.ClientSecret, &c.AccessToken, &c.RefreshToken}) {
    if (!s->empty()) out.push_back(*s);
  }
  return out;
}

// Prints "cloud_cli: <text>" with every secret replaced, and answers 1.
int fail(const std::string& text, const std::vector<std::string>& secrets = {}) {
  std::string t = text;
  for (const auto& s : secrets) {
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at)) t.replace(at, s.size(), "[redacted]");
  }
  std::fprintf(stderr, "cloud_cli: %s\n", t.c_str());
  return 1;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

base::Result<CloudBackendConfig> loadConfig(const std::string& path) {
  std::string text;
  if (!readFile(path, &text)) return base::Errorf("cannot read %s", path);
  auto cfg = tarnel::repository::ParseCloudBackendConfig(text);
  if (!cfg.ok()) return base::Errorf("configuration %s: %w", path, cfg.error());
  return *cfg;
}

// Writes the settings back into their file, atomically and private.
base::Status saveConfig(const std::string& path, const CloudBackendConfig& cfg) {
  return ombrel::fsutil::WriteFileAtomic(path,
                                         base::AsBytes(base::JsonEncodeIndent(tarnel::repository::ToJson(cfg)) + "\n"));
}

// Runs one authorisation flow and stores its tokens in CONFIG (created when
// it does not exist yet).
int authorize(const std::string& provider, const std::string& configPath, bool device) {
  CloudBackendConfig cfg;
  if (std::string text; readFile(configPath, &text)) {
    auto loaded = tarnel::repository::ParseCloudBackendConfig(text);
    if (!loaded.ok()) return fail("configuration " + configPath + ": " + loaded.error().message());
    cfg = *loaded;
  }
  cfg.Type = provider;
  if (cfg.Name.empty()) cfg.Name = provider;
  std::shared_ptr<tarnel::cloud::OAuth2Session> session;
  if (device) {
    auto started = tarnel::cloud::StartDeviceCodeFlow(provider);
    if (!started.ok()) return fail("authorize: " + started.error().message());
    session = started->session;
    std::printf("code: %s\nopen: %s\n", started->info.UserCode.c_str(), started->info.VerificationURI.c_str());
  } else {
    auto started = tarnel::cloud::StartOAuth2FlowWithCallback(provider, "");
    if (!started.ok()) return fail("authorize: " + started.error().message());
    session = started->session;
    std::printf("open: %s\n", started->authURL.c_str());
  }
  std::fflush(stdout);
  // The attempt lives at most as long as the server keeps one (10 min).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!session->Done() && std::chrono::steady_clock::now() < deadline) {
    base::Context::Background().WaitFor(std::chrono::milliseconds(100));
  }
  session->closeListener();
  if (!session->Done()) return fail("authorize: no answer from the provider within 10 minutes");
  auto tok = session->Token();
  if (!tok) return fail("authorize: " + session->Error());
  tarnel::cloud::ApplyRefreshedToken(&cfg, *tok);
  if (auto st = saveConfig(configPath, cfg); !st.ok()) return fail("authorize: " + st.message(), secretsOf(cfg));
  std::printf("authorized: tokens stored in %s\n", configPath.c_str());
  return 0;
}

int addBackend(const std::string& data, const std::string& configPath) {
  auto cfg = loadConfig(configPath);
  if (!cfg.ok()) return fail(cfg.error().message());
  const std::vector<std::string> secrets = secretsOf(*cfg);
  const std::string dbPath = data + "/db/tarnel.db";
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("no database at " + dbPath + " (start tarnel-server on this data folder once)");
  }
  tarnel::machinekey::Init(data);
  auto opts = tarnel::sqlite::DefaultDBConfig();
  opts.Path = dbPath;
  auto db = tarnel::sqlite::Open(opts);
  if (!db.ok()) return fail("open database: " + db.error().message());
  auto repo = tarnel::sqlite::NewCloudBackendRepo(*db);
  tarnel::repository::CloudBackend row;
  row.Type = cfg->Type;
  row.Name = cfg->Name;
  row.Config = *cfg;
  row.CreatedAt = base::Now().UnixMicro();
  auto created = repo->Create(base::Context::Background(), &row);
  (void)tarnel::sqlite::Close(*db);
  if (!created.ok()) return fail("add backend: " + created.error().message(), secrets);
  std::printf("%lld\n", static_cast<long long>(row.ID));
  return 0;
}

// The SFTP server's key, confirmed by its fingerprint, goes into the
// known-hosts file; the endpoint check applies as when the backend opens.
int trustHost(const CloudBackendConfig& cfg, const std::string& fingerprint) {
  if (cfg.Type != "sftp") return fail("trust-host: the configuration is not an SFTP backend");
  auto st = tarnel::cloud::TrustSFTPHostKeyChecked(base::Context::Background(), cfg.Host, static_cast<int>(cfg.Port),
                                                   fingerprint);
  if (!st.ok()) return fail("trust-host: " + st.message(), secretsOf(cfg));
  std::printf("host key of %s confirmed\n", cfg.Host.c_str());
  return 0;
}

bool writeFile(const std::string& path, const base::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

// The Unix seconds and device id of a manifest file's name
// ("<unix>_<device>.json.zst" or ".json").
base::Status manifestNameParts(const std::string& path, int64_t* seconds, std::string* device) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto ts = ombrel::simple::ParseManifestFilenameTimestamp(name);
  if (!ts.ok()) return ts.error();
  auto t = base::ParseRFC3339(*ts);
  if (!t.ok()) return t.error();
  *seconds = t->Unix();
  for (std::string_view ext : {".json.zst", ".json"}) {
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  const size_t us = name.find('_');
  if (us == std::string::npos || us + 1 == name.size()) return base::Errorf("no device id in %s", path);
  *device = name.substr(us + 1);
  return base::OkStatus();
}

// The store commands over the configuration's backend.
int driveStore(std::shared_ptr<tarnel::cloud::Backend> backend, const std::vector<std::string>& args,
               const std::vector<std::string>& secrets) {
  tarnel::cloudstore::CloudBlobStore store(std::move(backend), "");
  const auto ctx = base::Context::Background();
  const std::string& cmd = args[0];
  base::Status st;
  if (cmd == "store-put") {
    std::string data;
    if (!readFile(args[2], &data)) {
      (void)store.Close();
      return fail("cannot read " + args[2]);
    }
    st = store.Put(ctx, args[1], base::AsBytes(data));
  } else if (cmd == "store-get") {
    auto got = store.Get(ctx, args[1]);
    if (!got.ok()) {
      st = got.error();
    } else if (!writeFile(args[2], *got)) {
      st = base::Errorf("cannot write %s", args[2]);
    }
  } else if (cmd == "store-ls") {
    auto list = store.List(ctx, "");
    if (!list.ok()) {
      st = list.error();
    } else {
      for (const auto& h : *list) std::printf("%s\n", h.c_str());
    }
  } else if (cmd == "store-rm") {
    st = store.Delete(ctx, args[1]);
  } else if (cmd == "store-manifest-put") {
    int64_t seconds = 0;
    std::string device;
    st = manifestNameParts(args[2], &seconds, &device);
    if (st.ok()) st = store.UploadManifestFile(ctx, args[1], seconds, device, args[2]);
  } else if (cmd == "store-manifests") {
    auto times = store.ListManifestTimestamps(ctx, args[1]);
    if (!times.ok()) {
      st = times.error();
    } else {
      for (const auto& t : *times) std::printf("%s\n", t.c_str());
    }
  } else {
    auto alive = store.ListAliveHashes(ctx, args[1]);
    if (!alive.ok()) {
      st = alive.error();
    } else {
      std::printf("%zu\n", alive->hashes.size());
      if (alive->err) st = *alive->err;
    }
  }
  (void)store.Close();
  std::fflush(stdout);
  if (!st.ok()) return fail(cmd + ": " + st.message(), secrets);
  return 0;
}

// The number of arguments (the command included) a store command takes, or
// 0 for another command.
size_t storeArgs(const std::string& cmd) {
  if (cmd == "store-ls") return 1;
  if (cmd == "store-rm" || cmd == "store-manifests" || cmd == "store-alive") return 2;
  if (cmd == "store-put" || cmd == "store-get" || cmd == "store-manifest-put") return 3;
  return 0;
}

// The backend of a configuration, opened through the server's factory; the
// text of a failure names the trust-host step for an unconfirmed SFTP key.
base::Result<std::shared_ptr<tarnel::cloud::Backend>> openBackend(const CloudBackendConfig& cfg,
                                                                  const std::string& configPath,
                                                                  const std::string& cacheDir) {
  auto backend = tarnel::cloud::NewBackendFactory()->Create(cfg, cacheDir);
  if (backend.ok()) {
    // Refreshed tokens go back into CONFIG, as the server stores them in the
    // backend row.
    if (auto* oauth = dynamic_cast<tarnel::cloud::OAuth2Backend*>(backend->get())) {
      oauth->SetOnTokenSave([cfg = cfg, configPath](const tarnel::cloud::OAuth2Token& tok) mutable {
        tarnel::cloud::ApplyRefreshedToken(&cfg, tok);
        if (auto st = saveConfig(configPath, cfg); !st.ok()) {
          std::fprintf(stderr, "cloud_cli: cannot store the refreshed token in %s\n", configPath.c_str());
        }
      });
    }
    return *backend;
  }
  std::string text = "open backend: " + backend.error().message();
  if (base::Is(backend.error(), tarnel::cloud::ErrHostKeyUnconfirmed)) {
    text += " (compare it with the server's own key, then: cloud_cli " + configPath + " trust-host FINGERPRINT)";
  }
  return base::Error(text);
}

// The newest manifest of any source of a local repository.
base::Result<std::shared_ptr<ombrel::simple::Manifest>> newestManifest(const std::string& repo) {
  auto ids = ombrel::simple::ListSourceCloudIDs(ombrel::simple::ManifestsDir(repo));
  if (!ids.ok()) return base::Errorf("list sources of %s: %w", repo, ids.error());
  std::shared_ptr<ombrel::simple::Manifest> newest;
  for (const auto& id : *ids) {
    auto m = ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repo), id);
    if (!m.ok()) return base::Errorf("load manifest of %s: %w", id, m.error());
    if (*m && (!newest || (*m)->Timestamp > newest->Timestamp)) newest = *m;
  }
  if (!newest) return base::Errorf("no manifest in %s", repo);
  return newest;
}

int syncRepo(CloudBackendConfig cfg, const std::string& configPath, const std::vector<std::string>& args,
             const std::vector<std::string>& secrets) {
  if (args.size() != 6 && args.size() != 8) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string& repo = args[1];
  std::string as, data, password;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    std::string* into = args[i] == "--as"         ? &as
                        : args[i] == "--data"     ? &data
                        : args[i] == "--password" ? &password
                                                  : nullptr;
    if (into == nullptr || !into->empty()) {
      std::fputs(kUsage, stderr);
      return 1;
    }
    *into = args[i + 1];
  }
  const auto target = tarnel::repository::ParseCloudPath(as);
  if (target.BackendID <= 0 || target.Folder.empty() || data.empty()) {
    return fail("sync: --as must be cloud://<id>/<folder> and --data a data folder");
  }
  auto repoCfg = ombrel::simple::LoadConfig(repo);
  if (!repoCfg.ok()) return fail("sync: " + repo + ": " + repoCfg.error().message());
  base::SecretBytes key;
  if (repoCfg->Encrypted) {
    if (password.empty()) return fail("sync: " + repo + " is encrypted: --password needed");
    auto unlocked = ombrel::simple::UnlockRepoWithPassword(repo, password);
    if (!unlocked.ok()) return fail("sync: unlock " + repo + ": " + unlocked.error().message());
    key = std::move(*unlocked);
    base::Bytes k(key.data(), key.data() + key.size());
    ombrel::simple::SetManifestDecryptHook([k](base::ByteView d) { return ombrel::crypto::DecryptManifest(d, k); });
  }
  auto manifest = newestManifest(repo);
  if (!manifest.ok()) return fail("sync: " + manifest.error().message());

  cfg.BasePath = cfg.BasePath.empty() ? target.Folder : cfg.BasePath + "/" + target.Folder;
  auto backend = openBackend(cfg, configPath, tarnel::cloud::BackendCacheDir(data, as));
  if (!backend.ok()) return fail(backend.error().message(), secrets);
  tarnel::cloudstore::CachedCloudBlobStore store(std::make_unique<tarnel::cloudstore::CloudBlobStore>(*backend, ""),
                                                 tarnel::cloud::RepoCacheDir(data, as), as);
  store.SetSourceID((*manifest)->SourceID);
  tarnel::cloudstore::CloudSyncConfig sc;
  sc.SourceID = (*manifest)->SourceID;
  sc.CloudID = (*manifest)->CloudID;
  sc.SourceName = (*manifest)->SourceName;
  sc.LocalRepoPath = repo;
  sc.LocalKey = key;
  auto out = tarnel::cloudstore::SyncOMBRELToCloud(base::Context::Background(), **manifest, store, std::move(sc));
  if (auto st = store.CleanupBlobCache(); !st.ok())
    std::fprintf(stderr, "cloud_cli: clean blob cache: %s\n", st.message().c_str());
  if (auto st = store.Close(); !st.ok()) std::fprintf(stderr, "cloud_cli: close: %s\n", st.message().c_str());
  const auto& r = out.result;
  std::printf("uploaded=%d skipped=%d failed=%d decrypt_skipped=%d aborted=%s\n", r.Uploaded, r.Skipped, r.Failed,
              r.DecryptSkipped, r.Aborted ? "true" : "false");
  std::fflush(stdout);
  if (!out.err.ok()) return fail("sync: " + out.err.message(), secrets);
  return 0;
}

int drive(const std::string& configPath, const std::vector<std::string>& args) {
  auto cfg = loadConfig(configPath);
  if (!cfg.ok()) return fail(cfg.error().message());
  const std::vector<std::string> secrets = secretsOf(*cfg);
  const std::string& cmd = args[0];
  if (cmd == "sync") return syncRepo(*cfg, configPath, args, secrets);
  size_t want = cmd == "test"                                         ? 1
                : (cmd == "put" || cmd == "get")                      ? 3
                : (cmd == "ls" || cmd == "rm" || cmd == "trust-host") ? 2
                                                                      : 0;
  if (want == 0) want = storeArgs(cmd);
  if (want == 0 || args.size() != want) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (cmd == "trust-host") return trustHost(*cfg, args[1]);
  auto backend = openBackend(*cfg, configPath, "");
  if (!backend.ok()) return fail(backend.error().message(), secrets);
  if (storeArgs(cmd) > 0) return driveStore(*backend, args, secrets);
  auto& b = **backend;
  const auto ctx = base::Context::Background();
  base::Status st;
  if (cmd == "test") {
    st = b.TestConnection(ctx);
  } else if (cmd == "put") {
    std::string data;
    if (!readFile(args[2], &data)) return fail("cannot read " + args[2]);
    st = b.Put(ctx, args[1], base::AsBytes(data));
  } else if (cmd == "get") {
    auto got = b.Get(ctx, args[1]);
    if (!got.ok()) {
      st = got.error();
    } else {
      if (!writeFile(args[2], *got)) return fail("cannot write " + args[2]);
    }
  } else if (cmd == "ls") {
    auto list = b.List(ctx, args[1]);
    if (!list.ok()) {
      st = list.error();
    } else {
      for (const auto& o : *list) std::printf("%s %lld\n", o.Key.c_str(), static_cast<long long>(o.Size));
    }
  } else {
    st = b.Delete(ctx, args[1]);
  }
  (void)b.Close();
  if (!st.ok()) return fail(cmd + ": " + st.message(), secrets);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Warnings and errors only: the backends' own progress lines stay out.
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "add-backend") return addBackend(args[1], args[2]);
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "--device")) && args[0] == "authorize") {
    return authorize(args[1], args[2], args.size() == 4);
  }
  if (args.size() < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  return drive(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
