// The server program as a whole: exit codes and messages of its entry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <map>

#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/test_util.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"

// Runs the built server program as a child process, once for each row of a table, and compares its
// exit code, standard output and standard error with the row. The rows run one after another and
// share home and data folders, so what they leave behind adds up. After the last row the test
// reads those leftovers: the CA file, the debug log in the shared home, and the settings in the
// database where one row set a password. That database is opened in the test process itself,
// through the same bootstrap code.
extern char** environ;

namespace {

using tarnel::bootstrap::testing::ReadFile;
using tarnel::bootstrap::testing::WriteFile;

struct ProgramRun {
  // Stays -1 when the program could not be spawned or was ended by a signal, so a crash cannot
  // pass for one of the expected codes 0, 1 and 2.
  int code = -1;
  std::string out, err;
};

// Runs the program with exactly `env` and the given arguments.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  base::testing::TempDir tmp("program-test");
  const std::string dir = tmp.path().string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes: the parent reads only after the child has ended, and a child
  // filling a pipe nobody reads would block for good.
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The first entry is the program's own path, so args holds only what follows it. The pointers
  // refer to the caller's strings, which must outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(TARNEL_SERVER_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  ProgramRun r;
  // posix_spawn returns an error number, not -1 with errno, so anything but 0 is a failure.
  if (posix_spawn(&pid, TARNEL_SERVER_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(dir + "/out");
  r.err = ReadFile(dir + "/err");
  return r;
}

// A loopback port of our own; with `listen` something answers on it,
// without it the port is held unanswered, so no other process can start
// listening on it while the test runs.
int HoldFreePort(int* fd, bool listen) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, which lets the kernel choose an unused one at bind; getsockname below
  // then reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The kernel completes connections into the backlog by itself, so a client's connect succeeds
  // although nothing here calls accept.
  if (listen) ::listen(*fd, 4);
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(ServerProgram, EntryOutcomes) {
  base::testing::TempDir home_dir("program-test");
  const std::string home = home_dir.path().string();
  base::testing::TempDir data_dir("program-test");
  const std::string data = data_dir.path().string();
  base::testing::TempDir with_db_dir("program-test");
  const std::string with_db = with_db_dir.path().string();
  ::mkdir((with_db + "/db").c_str(), 0755);
  WriteFile(with_db + "/db/tarnel.db", "");
  // A "database" that is a folder cannot be opened.
  base::testing::TempDir bad_db_dir("program-test");
  const std::string bad_db = bad_db_dir.path().string();
  ::mkdir((bad_db + "/db").c_str(), 0755);
  ::mkdir((bad_db + "/db/tarnel.db").c_str(), 0755);
  int lfd = -1;
  int busy = HoldFreePort(&lfd, true);
  int free_fd = -1;
  int free_port = HoldFreePort(&free_fd, false);

  // The child inherits nothing from the test's environment, so the sanitizer options have to be
  // handed on by name.
  const std::string asan =
      std::getenv("ASAN_OPTIONS") ? std::string("ASAN_OPTIONS=") + std::getenv("ASAN_OPTIONS") : "ASAN_OPTIONS=";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    // Looked for anywhere in standard error, whereas out is compared whole.
    std::string err;  // expected part of standard error
    std::string out = "";
  };
  const std::string h = "HOME=" + home, d = "TARNEL_DATA_DIR=" + data;
  // The two password rows without a database show that length is counted in bytes: "abc" has 3 and
  // is refused, while two 2-byte characters make 4, pass that check and fail only at the missing
  // database. The last row uses the port held without a listener, so the run is not turned away as
  // a second instance and gets as far as the data directory. That cannot be made, because its
  // parent tarnel.db is a regular file.
  const Case cases[] = {
      {"unknown flag", {"-bogus"}, {h}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {"bad value", {"--port=x"}, {h}, 2, "invalid value \"x\" for flag -port: parse error\nUsage of "},
      {"help", {"-help"}, {h}, 0, "Usage of "},
      {"short password", {"-set-password", "abc"}, {h, d}, 1, "password must be at least 4 characters\n"},
      {"two 2-byte characters are 4 bytes; no database yet",
       {"--set-password=\xc3\xa9\xc3\xa9"},
       {h, d},
       1,
       "database not found at " + data + "/db/tarnel.db: stat "},
      {"password from the environment, database present",
       {},
       {h, "TARNEL_DATA_DIR=" + with_db, "TARNEL_WEBUI_PASSWORD=secret"},
       0,
       "",
       "Web UI password set successfully.\n"},
      {"password mode on a database that cannot be opened",
       {"-set-password", "secret"},
       {h, "TARNEL_DATA_DIR=" + bad_db},
       1,
       "failed to initialize: failed to open database: "},
      {"certificate trust without a user certificate database", {"-tls-trust"}, {h, d}, 1, "failed to trust CA: "},
      {"no home folder", {}, {}, 1, "failed to get home dir: $HOME is not defined\n"},
      {"another server answers on the port", {"-port", std::to_string(busy)}, {h, d}, 0, ""},
      {"server run whose data directory cannot be made",
       {"-no-watchdog", "-port", std::to_string(free_port)},
       {h, "TARNEL_DATA_DIR=" + with_db + "/db/tarnel.db/sub"},
       1,
       "tarnel-server: start-up failed: failed to create data directory: mkdir " + with_db + "/db/tarnel.db/sub: "},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.push_back(asan);
    ProgramRun r = RunProgram(c.args, env);
    // EXPECT, not ASSERT, so that one failing row does not keep the others from running.
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    // Records of the default logger may come first on standard error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // Closed only after the last row; earlier, another process could take either port and change
  // what the rows see.
  close(lfd);
  close(free_fd);
  // The certificate-trust run made the CA before the trust store refused it.
  EXPECT_TRUE(tarnel::bootstrap::testing::FileExists(data + "/certs/ca.crt"));

  // One log for all rows that share this home, so the lines of the busy-port row and of the failed
  // server run are both expected in it.
  std::string dbg = ReadFile(home + "/tarnel-debug.log");
  EXPECT_NE(dbg.find(" main: process started, pid="), std::string::npos) << dbg;
  EXPECT_NE(dbg.find(" debug=false\n"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find(" single-instance: port " + std::to_string(busy) + " already in use, exiting silently\n"),
            std::string::npos)
      << dbg;
  EXPECT_NE(dbg.find(" runServer: bootstrap failed: failed to create data directory: mkdir "), std::string::npos)
      << dbg;
  // The password went into the settings, as a hash.
  {
    // Reads back what the password row stored in this folder; that process has ended by now, as
    // RunProgram waits for it.
    tarnel::machinekey::Init(with_db);
    auto db = tarnel::bootstrap::initDatabase(with_db);
    // ASSERT leaves the test here, since *db below may only be used when the open succeeded.
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto settings = tarnel::services::NewSettingsService(tarnel::sqlite::NewConfigRepo(*db), nullptr);
    auto stored = settings->GetWebUIPassword(base::Context::Background());
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->empty());
    EXPECT_NE(*stored, "secret");
    (void)tarnel::sqlite::Close(*db);
  }
  // The password never reaches the debug log.
  EXPECT_EQ(dbg.find("secret"), std::string::npos);
}

}  // namespace
