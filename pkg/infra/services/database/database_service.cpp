// The database dump service: settings of database sources, dump runs and
// the tool check. The probes of a server live in database_probe.cpp.
#include "pkg/infra/services/database/database_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/database/database_internal.h"
#include "pkg/infra/sqlite/file_copy.h"
#include "pkg/platform/host.h"
#include "pkg/platform/process.h"

namespace tarnel::services {

namespace fs = std::filesystem;
using database::DBConfig;

namespace {

// A dump with no time limit of its own still ends after a day.
constexpr auto kDumpCeiling = std::chrono::hours(24);
const std::string kMask = "****";

base::Logger dbLog() { return base::Log().With({{"component", "database"}}); }

base::Error validation(const std::string& msg) { return base::Error::WithPayload(msg, database::ValidationError{msg}); }

std::string dumpErrnoText(int e) { return std::strerror(e); }

// The dump file, created empty and private before any tool writes it.
base::Result<int> createDumpFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("create dump file: open %s: %s", path, dumpErrnoText(errno));
  return fd;
}

base::Result<int64_t> statSize(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("%s: stat %s: %s", what, path, dumpErrnoText(errno));
  return static_cast<int64_t>(st.st_size);
}

// The run's failure text of a tool: its exit, or why it was killed.
base::Status toolFailure(const base::Result<platform::CommandResult>& r) {
  if (!r.ok()) return r.error();
  if (!r->killed.ok()) return r->killed;
  if (!r->status.Success()) return base::Error(r->status.String());
  return base::OkStatus();
}

}  // namespace

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> splitFields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (base::IsASCIISpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string sqliteDBName(const std::string& path) {
  std::string base = path;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

base::Status validateMSSQLLocalHost(const std::string& host) {
  std::string h = lowerASCII(std::string(base::TrimSpace(host)));
  size_t cut = h.find_first_of("\\ ,");
  if (cut != std::string::npos) h.resize(cut);
  if (h.empty() || h == "." || h == "::1" || h == "(local)" || h == "127.0.0.1" || h == "localhost") {
    return base::OkStatus();
  }
  std::string me = platform::Hostname();
  if (!me.empty() && base::EqualFoldASCII(h, me)) return base::OkStatus();
  return validation(
      base::Format("sql server backup only supports a server running on this machine (BACKUP DATABASE writes the "
                   ".bak file on the server's own filesystem); got remote host %q",
                   host));
}

base::Result<std::string> EncryptDBPassword(const std::string& plain, base::ByteView key) {
  if (plain.empty()) return plain;
  auto sealed =
      machinekey::EncryptAESGCM(base::ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), key);
  if (!sealed.ok()) return base::Error::Wrap("encrypt db password", sealed.error());
  return *sealed;
}

base::Result<std::string> EncryptDBPassword(const std::string& plain) {
  return EncryptDBPassword(plain, machinekey::Get().view());
}

DatabaseServiceImpl::DatabaseServiceImpl(std::shared_ptr<database::DBRepo> repo,
                                         std::shared_ptr<source::SourceRepo> sources, std::string deviceID,
                                         std::function<base::SecretBytes()> sealKey, std::shared_ptr<base::Clock> clock)
    : repo_(std::move(repo)),
      sources_(std::move(sources)),
      deviceID_(std::move(deviceID)),
      sealKey_(sealKey ? std::move(sealKey) : [] { return machinekey::Get(); }),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

base::Result<std::string> DatabaseServiceImpl::seal(const std::string& plain) {
  if (plain.empty()) return plain;
  base::SecretBytes key = sealKey_();
  return EncryptDBPassword(plain, key.view());
}

void DatabaseServiceImpl::decryptPassword(DBConfig* cfg) {
  if (cfg->Password.empty()) return;
  base::SecretBytes key = sealKey_();
  auto plain = machinekey::DecryptAESGCM(cfg->Password, key.view());
  if (!plain.ok()) {
    dbLog().Warn("failed to decrypt db password, using raw value", {{"error", plain.error()}});
    return;
  }
  cfg->Password.assign(plain->begin(), plain->end());
}

// ---- settings ----

base::Result<database::CreateDBSourceResult> DatabaseServiceImpl::CreateDBSource(
    const base::Context& ctx, const database::CreateDBSourceParams& p) {
  if (p.Type.empty()) return validation("type is required");
  if (p.Type == "mssql") {
    if (p.Host.empty() || p.Database.empty()) return validation("host and database are required");
    if (auto st = validateMSSQLLocalHost(p.Host); !st.ok()) return st.error();
  } else if (p.Type == "mysql" || p.Type == "postgresql") {
    if (p.Host.empty() || p.Database.empty()) return validation("host and database are required");
  } else if (p.Type == "sqlite") {
    if (p.Host.empty()) return validation("file path is required for SQLite");
  } else {
    return validation(base::Format("unsupported database type: %s", p.Type));
  }
  if (auto st = database::ValidateDatabaseName(p.Type, p.Database); !st.ok()) return validation(st.message());
  auto sealed = seal(p.Password);
  if (!sealed.ok()) return base::Error::Wrap("encrypt database password", sealed.error());
  std::string retention = p.Retention.empty() ? "smart" : p.Retention;
  if (retention != "smart" && retention != "custom" && retention != "keep_all") {
    return validation(base::Format("unsupported retention policy: %s", retention));
  }
  int64_t now = clock_->Now().UnixMicro();
  source::Source src;
  src.Path = base::Format("database://%s/%s/%s", p.Type, p.Host, p.Database);
  src.Name = p.Name;
  if (src.Name.empty()) src.Name = p.Type == "sqlite" ? sqliteDBName(p.Host) : p.Database;
  src.Group = p.Group;
  src.Enabled = true;
  src.Schedule = p.Schedule.empty() ? "daily" : p.Schedule;
  src.ScheduleConfig = p.ScheduleConfig;
  src.Retention = retention;
  src.RetentionCustom = p.RetentionCustom;
  src.WatchMode = "disabled";
  src.SourceType = "database";
  src.Hostname = platform::Hostname();
  src.DeviceID = deviceID_;
  src.CreatedAt = now;
  src.UpdatedAt = now;
  if (auto st = sources_->Create(ctx, &src); !st.ok()) return base::Error::Wrap("create source", st.error());
  auto undo = [&] { (void)sources_->Delete(ctx, src.ID); };
  src.CloudID = base::Format("%s/%d", deviceID_, src.ID);
  if (auto st = sources_->UpdateCloudID(ctx, src.ID, src.CloudID); !st.ok()) {
    undo();
    return base::Error::Wrap("set source cloud id", st.error());
  }
  if (!p.RepoPaths.empty()) {
    if (auto st = sources_->SetRepoPaths(ctx, src.ID, p.RepoPaths); !st.ok()) {
      undo();
      return base::Error::Wrap("set repo paths", st.error());
    }
  }
  DBConfig cfg;
  cfg.SourceID = src.ID;
  cfg.Type = p.Type;
  cfg.Host = p.Host;
  cfg.Port = p.Port;
  cfg.Database = p.Database;
  cfg.Username = p.Username;
  cfg.Password = *sealed;
  cfg.SSLMode = p.SSLMode;
  cfg.TimeoutSec = p.TimeoutSec;
  cfg.DumpOptions = p.DumpOptions;
  cfg.CreatedAt = now;
  cfg.UpdatedAt = now;
  if (auto st = repo_->CreateConfig(ctx, &cfg); !st.ok()) {
    undo();
    return base::Error::Wrap("create db config", st.error());
  }
  cfg.MaskPassword();
  dbLog().Info("database backup source created",
               {{"source_id", src.ID}, {"config_id", cfg.ID}, {"type", cfg.Type}, {"name", src.Name}});
  return database::CreateDBSourceResult{src.ID, cfg.ID, cfg};
}

base::Result<DBConfig> DatabaseServiceImpl::UpdateDBConfig(const base::Context& ctx, int64_t id,
                                                           const database::UpdateDBConfigParams& p) {
  auto got = repo_->GetConfig(ctx, id);
  if (!got.ok()) return got.error();
  DBConfig cfg = *got;
  if (p.Host) {
    if (cfg.Type == "mssql") {
      if (auto st = validateMSSQLLocalHost(*p.Host); !st.ok()) return st.error();
    }
    cfg.Host = *p.Host;
  }
  if (p.Port) cfg.Port = *p.Port;
  if (p.Database) {
    if (auto st = database::ValidateDatabaseName(cfg.Type, *p.Database); !st.ok()) return validation(st.message());
    cfg.Database = *p.Database;
  }
  if (p.Username) cfg.Username = *p.Username;
  if (p.Password && !p.Password->empty() && *p.Password != kMask) {
    auto sealed = seal(*p.Password);
    if (!sealed.ok()) return base::Error::Wrap("encrypt database password", sealed.error());
    cfg.Password = *sealed;
  }
  if (p.SSLMode) cfg.SSLMode = *p.SSLMode;
  if (p.TimeoutSec) cfg.TimeoutSec = *p.TimeoutSec;
  if (p.DumpOptions) cfg.DumpOptions = *p.DumpOptions;
  cfg.UpdatedAt = clock_->Now().UnixMicro();
  if (auto st = repo_->UpdateConfig(ctx, cfg); !st.ok()) return base::Error::Wrap("update db config", st.error());
  if (p.Name || p.Enabled || p.Schedule) {
    auto src = sources_->GetByID(ctx, cfg.SourceID);
    if (src.ok() && src->has_value()) {
      source::Source s = **src;
      if (p.Name) s.Name = *p.Name;
      if (p.Enabled) s.Enabled = *p.Enabled;
      if (p.Schedule) s.Schedule = *p.Schedule;
      (void)sources_->Update(ctx, &s);
    }
  }
  cfg.MaskPassword();
  return cfg;
}

base::Status DatabaseServiceImpl::DeleteDBConfig(const base::Context& ctx, int64_t id) {
  auto cfg = repo_->GetConfig(ctx, id);
  if (!cfg.ok()) return cfg.error();
  if (auto st = repo_->DeleteConfig(ctx, id); !st.ok()) return base::Error::Wrap("delete db config", st.error());
  if (auto st = sources_->Delete(ctx, cfg->SourceID); !st.ok()) {
    dbLog().Warn("failed to delete source after db config deletion",
                 {{"source_id", cfg->SourceID}, {"error", st.error()}});
  }
  dbLog().Info("database backup source deleted", {{"config_id", id}, {"source_id", cfg->SourceID}});
  return base::OkStatus();
}

base::Result<DBConfig> DatabaseServiceImpl::GetConfig(const base::Context& ctx, int64_t id) {
  auto cfg = repo_->GetConfig(ctx, id);
  if (!cfg.ok()) return cfg.error();
  cfg->MaskPassword();
  return cfg;
}

base::Result<DBConfig> DatabaseServiceImpl::GetDecryptedConfig(const base::Context& ctx, int64_t id) {
  auto cfg = repo_->GetConfig(ctx, id);
  if (!cfg.ok()) return cfg.error();
  decryptPassword(&*cfg);
  return cfg;
}

base::Result<std::vector<DBConfig>> DatabaseServiceImpl::ListConfigs(const base::Context& ctx) {
  auto all = repo_->ListAllConfigs(ctx);
  if (!all.ok()) return all.error();
  for (auto& c : *all) c.MaskPassword();
  return all;
}

base::Result<std::vector<database::DBBackupTask>> DatabaseServiceImpl::ListTasks(const base::Context& ctx,
                                                                                 int64_t config_id) {
  return repo_->ListTasks(ctx, config_id);
}

// ---- tools ----

database::ToolCheckResult DatabaseServiceImpl::CheckTool(const database::DBType& type) {
  database::ToolCheckResult r;
  if (type == "sqlite") {
    r.Available = true;
    r.Tool = "builtin";
    r.Optional = true;
    r.Message = "SQLite backup is built in (VACUUM INTO), no external tool required";
    return r;
  }
  std::string tool = toolOf(type);
  if (tool.empty()) {
    r.Message = "unsupported database type";
    return r;
  }
  r.Tool = tool;
  r.Available = platform::LookPath(tool).ok();
  if (!r.Available) r.Message = base::Format("%s is not installed or not in PATH", tool);
  return r;
}

std::string toolOf(const database::DBType& type) {
  if (type == "mssql") return "sqlcmd";
  if (type == "mysql") return "mysqldump";
  if (type == "postgresql") return "pg_dump";
  return "";
}

base::Status DatabaseServiceImpl::checkToolInstalled(const database::DBType& type) {
  auto r = CheckTool(type);
  if (r.Available) return base::OkStatus();
  return base::Error(r.Message);
}

// ---- dump runs ----

base::Result<database::DBBackupResult> DatabaseServiceImpl::BackupDatabase(const base::Context& ctx, int64_t config_id,
                                                                           const std::string& dir) {
  auto got = repo_->GetConfig(ctx, config_id);
  if (!got.ok()) return base::Error::Wrap("get config", got.error());
  DBConfig cfg = *got;
  decryptPassword(&cfg);
  database::DBBackupTask task;
  task.ConfigID = config_id;
  task.SourceID = cfg.SourceID;
  task.Status = "running";
  task.StartedAt = clock_->Now().UnixMicro();
  if (auto st = repo_->CreateTask(ctx, &task); !st.ok()) return base::Error::Wrap("create task", st.error());
  database::DBBackupResult res;
  res.TaskID = task.ID;
  res.ConfigID = config_id;
  const base::Time began = clock_->Now();
  auto out = runBackup(ctx, cfg, dir);
  const base::Time ended = clock_->Now();
  task.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended.Sub(began)).count();
  task.CompletedAt = ended.UnixMicro();
  if (!out.ok()) {
    task.Status = "failed";
    task.Error = out.error().message();
    res.Status = "failed";
    res.Error = task.Error;
  } else {
    task.Status = "completed";
    task.DumpPath = out->first;
    task.Size = out->second;
    res.Status = "completed";
    res.DumpPath = out->first;
    res.Size = out->second;
  }
  (void)repo_->UpdateTask(ctx, task);
  return res;
}

base::Status cleanStagingDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::OkStatus();
    return base::Errorf("clean staging dir: open %s: %s", dir, ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == ".parent-manifest.json") continue;
    // A single entry: a file, or a folder only when it is empty.
    if (::unlinkat(AT_FDCWD, it->path().c_str(), 0) != 0) ::rmdir(it->path().c_str());
  }
  return base::OkStatus();
}

DatabaseServiceImpl::dumped DatabaseServiceImpl::runBackup(const base::Context& ctx, const DBConfig& cfg,
                                                           const std::string& dir) {
  if (auto st = cleanStagingDir(dir); !st.ok()) return st.error();
  // The folder holds database contents: private to this user.
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  auto limit = cfg.TimeoutSec > 0 ? std::chrono::duration_cast<base::Duration>(std::chrono::seconds(cfg.TimeoutSec))
                                  : std::chrono::duration_cast<base::Duration>(kDumpCeiling);
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  struct canceller {
    base::CancelFunc f;
    ~canceller() { f(); }
  } guard{cancel};
  std::string stamp = clock_->Now().Local().Format("20060102_150405");
  // The name is the database's as the user wrote it: only its sanitised
  // form goes into the file name, so the dump stays in the folder.
  auto file = [&](const char* fmt, const std::string& name) {
    return (fs::path(dir) / base::Format(fmt, database::DumpFileNamePart(name), stamp)).string();
  };
  if (cfg.Type == "mssql") return backupMSSQL(runCtx, cfg, file("%s_mssql_%s.bak", cfg.Database));
  if (cfg.Type == "mysql") return backupMySQL(runCtx, cfg, file("%s_mysql_%s.sql", cfg.Database));
  if (cfg.Type == "postgresql") return backupPostgreSQL(runCtx, cfg, file("%s_pg_%s.dump", cfg.Database));
  if (cfg.Type == "sqlite") return backupSQLite(runCtx, cfg, file("%s_sqlite_%s.db", sqliteDBName(cfg.Host)));
  return base::Errorf("unsupported database type: %s", cfg.Type);
}

base::Result<platform::CommandResult> DatabaseServiceImpl::runTool(const base::Context& ctx, const std::string& tool,
                                                                   platform::SpawnOptions opts) {
  auto path = platform::LookPath(tool);
  if (!path.ok()) return path.error();
  opts.path = *path;
  opts.argv.insert(opts.argv.begin(), tool);
  opts.new_process_group = true;
  return platform::RunContext(ctx, opts);
}

DatabaseServiceImpl::dumped DatabaseServiceImpl::backupMSSQL(const base::Context& ctx, const DBConfig& cfg,
                                                             const std::string& dumpPath) {
  if (auto st = database::ValidateDatabaseName("mssql", cfg.Database); !st.ok()) {
    return base::Error::Wrap("invalid database name", st.error());
  }
  std::string server = cfg.Port > 0 ? base::Format("%s,%d", cfg.Host, cfg.Port) : cfg.Host;
  std::string quoted;
  for (char c : dumpPath) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  std::string stmt = base::Format("BACKUP DATABASE [%s] TO DISK = '%s' WITH FORMAT", cfg.Database, quoted);
  platform::SpawnOptions opts;
  opts.argv = {"-S", server};
  opts.env = platform::Environment();
  if (!cfg.Username.empty() || !cfg.Password.empty()) {
    opts.argv.insert(opts.argv.end(), {"-U", cfg.Username});
    opts.env = platform::WithEnv(std::move(opts.env), {"SQLCMDPASSWORD=" + cfg.Password});
  } else {
    opts.argv.push_back("-E");
  }
  opts.argv.insert(opts.argv.end(), {"-Q", stmt});
  opts.pipe_stdout = true;
  opts.stderr_to_stdout = true;
  auto r = runTool(ctx, "sqlcmd", std::move(opts));
  if (auto st = toolFailure(r); !st.ok()) {
    return base::Errorf("mssql backup failed: %w\nOutput: %s", st.error(), r.ok() ? r->output : std::string());
  }
  struct stat st {};
  if (::stat(dumpPath.c_str(), &st) != 0) {
    base::Error cause(base::Format("stat %s: %s", dumpPath, dumpErrnoText(errno)));
    return base::Errorf(
        "stat dump file: %w (the .bak file is written by the SQL Server service account, not by Tarnel; grant that "
        "account, e.g. \"NT SERVICE\\MSSQLSERVER\", write permission on the staging directory %s, or configure a "
        "staging path the service can write to)",
        cause, fs::path(dumpPath).parent_path().string());
  }
  return std::make_pair(dumpPath, static_cast<int64_t>(st.st_size));
}

bool DatabaseServiceImpl::isMariaDBDump(const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = mariadbTools_.find(path);
    if (it != mariadbTools_.end()) return it->second;
  }
  auto r = platform::RunCollect(path, {"mysqldump", "--version"}, platform::Environment(), std::chrono::seconds(10));
  bool maria = r.ok() && r->output.find("MariaDB") != std::string::npos;
  std::lock_guard<std::mutex> lk(mu_);
  mariadbTools_[path] = maria;
  return maria;
}

std::vector<std::string> mysqldumpArgs(const DBConfig& cfg, bool mariadb) {
  std::vector<std::string> a = {"--single-transaction", "--routines", "--triggers"};
  if (!mariadb) a.push_back("--set-gtid-purged=OFF");
  a.insert(a.end(), {"--lock-tables=0", "--databases", "-h", cfg.Host, "-u", cfg.Username});
  if (cfg.Port > 0) a.insert(a.end(), {"-P", std::to_string(cfg.Port)});
  std::string mode = lowerASCII(cfg.SSLMode);
  static const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kModes = {
      {"disable", {"DISABLED", {"--skip-ssl"}}},
      {"require", {"REQUIRED", {"--ssl"}}},
      {"verify-ca", {"VERIFY_CA", {"--ssl", "--ssl-verify-server-cert"}}},
      {"verify-full", {"VERIFY_IDENTITY", {"--ssl", "--ssl-verify-server-cert"}}},
  };
  if (auto it = kModes.find(mode); it != kModes.end()) {
    if (mariadb) {
      a.insert(a.end(), it->second.second.begin(), it->second.second.end());
    } else {
      a.push_back("--ssl-mode=" + it->second.first);
    }
  }
  for (auto& f : splitFields(cfg.DumpOptions)) a.push_back(std::move(f));
  a.push_back(cfg.Database);
  return a;
}

DatabaseServiceImpl::dumped DatabaseServiceImpl::backupMySQL(const base::Context& ctx, const DBConfig& cfg,
                                                             const std::string& dumpPath) {
  if (auto st = database::ValidateDatabaseName("mysql", cfg.Database); !st.ok()) {
    return base::Error::Wrap("invalid database name", st.error());
  }
  auto tool = platform::LookPath("mysqldump");
  bool maria = tool.ok() && isMariaDBDump(*tool);
  platform::SpawnOptions opts;
  opts.argv = mysqldumpArgs(cfg, maria);
  opts.env = platform::WithEnv(platform::Environment(), {"MYSQL_PWD=" + cfg.Password});
  auto fd = createDumpFile(dumpPath);
  if (!fd.ok()) return fd.error();
  opts.stdout_fd = *fd;
  opts.pipe_stderr = true;
  auto r = runTool(ctx, "mysqldump", std::move(opts));
  ::close(*fd);
  if (auto st = toolFailure(r); !st.ok()) {
    ::unlink(dumpPath.c_str());
    std::string errText = r.ok() ? r->errors : std::string();
    if (errText.empty()) return base::Errorf("mysqldump failed: %w", st.error());
    return base::Errorf("mysqldump failed: %w\nOutput: %s", st.error(), errText);
  }
  auto size = statSize("stat dump file", dumpPath);
  if (!size.ok()) return size.error();
  return std::make_pair(dumpPath, *size);
}

DatabaseServiceImpl::dumped DatabaseServiceImpl::backupPostgreSQL(const base::Context& ctx, const DBConfig& cfg,
                                                                  const std::string& dumpPath) {
  if (auto st = database::ValidateDatabaseName("postgresql", cfg.Database); !st.ok()) {
    return base::Error::Wrap("invalid database name", st.error());
  }
  platform::SpawnOptions opts;
  opts.env = platform::WithEnv(platform::Environment(), {"PGPASSWORD=" + cfg.Password});
  opts.argv = {"-h", cfg.Host, "-U", cfg.Username, "-F", "c", "-Z", "0", "-f", dumpPath};
  if (cfg.Port > 0) opts.argv.insert(opts.argv.end(), {"-p", std::to_string(cfg.Port)});
  for (auto& f : splitFields(cfg.DumpOptions)) opts.argv.push_back(std::move(f));
  // A bare name with "=" or a URI prefix would be read as a connection
  // string; as a dbname value it is only ever a database name.
  opts.argv.push_back("--dbname=dbname=" + pgDSNValue(cfg.Database));
  opts.pipe_stdout = true;
  opts.stderr_to_stdout = true;
  auto fd = createDumpFile(dumpPath);
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  auto r = runTool(ctx, "pg_dump", std::move(opts));
  if (auto st = toolFailure(r); !st.ok()) {
    ::unlink(dumpPath.c_str());
    return base::Errorf("pg_dump failed: %w\nOutput: %s", st.error(), r.ok() ? r->output : std::string());
  }
  auto size = statSize("stat dump file", dumpPath);
  if (!size.ok()) return size.error();
  return std::make_pair(dumpPath, *size);
}

DatabaseServiceImpl::dumped DatabaseServiceImpl::backupSQLite(const base::Context& ctx, const DBConfig& cfg,
                                                              const std::string& dumpPath) {
  auto size = statSize("sqlite file not accessible", cfg.Host);
  if (!size.ok()) return size.error();
  if (*size == 0) return base::Error("sqlite file is empty");
  ::unlink(dumpPath.c_str());
  if (auto st = sqlite::VacuumInto(ctx, cfg.Host, dumpPath); !st.ok()) return st.error();
  auto copied = statSize("stat backup file", dumpPath);
  if (!copied.ok()) return copied.error();
  return std::make_pair(dumpPath, *copied);
}

// ---- construction ----

namespace {

class dumperAdapter : public backup::DatabaseDumper {
 public:
  explicit dumperAdapter(std::shared_ptr<database::Service> s) : svc(std::move(s)) {}
  base::Result<Result> BackupDatabase(const base::Context& ctx, int64_t config_id, const std::string& dir) override {
    auto r = svc->BackupDatabase(ctx, config_id, dir);
    if (!r.ok()) return r.error();
    return Result{r->Status, r->Error};
  }
  std::shared_ptr<database::Service> svc;
};

}  // namespace

std::shared_ptr<backup::DatabaseDumper> NewDatabaseDumper(std::shared_ptr<database::Service> svc) {
  return std::make_shared<dumperAdapter>(std::move(svc));
}

std::shared_ptr<database::Service> NewDatabaseService(std::shared_ptr<database::DBRepo> repo,
                                                      std::shared_ptr<source::SourceRepo> sources, std::string deviceID,
                                                      std::function<base::SecretBytes()> sealKey,
                                                      std::shared_ptr<base::Clock> clock) {
  return std::make_shared<DatabaseServiceImpl>(std::move(repo), std::move(sources), std::move(deviceID),
                                               std::move(sealKey), std::move(clock));
}

}  // namespace tarnel::services
