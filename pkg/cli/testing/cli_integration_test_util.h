// Fixtures of the client's integration tests: a world of one real server
// of the test build in a fresh home folder, with its data in the default
// place (<home>/.tarnel-backup, beside the client's own settings), and
// runs of the built `tarnel` program against it, as a user's shell would
// start them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/program.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::cli::testing {

namespace fs = std::filesystem;
using fixtures::ProgramRun;

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class World {
 public:
  World() { fs::create_directories(home()); }
  std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }
  std::string home() const { return path("home"); }
  std::string data() const { return home() + "/.tarnel-backup"; }

  // Starts the server of this world; false (with the reason reported)
  // when it does not come up.
  ::testing::AssertionResult StartServer() {
    auto s = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, home(), data());
    if (!s.ok()) return ::testing::AssertionFailure() << s.error().message();
    server_ = std::move(*s);
    return ::testing::AssertionSuccess();
  }
  fixtures::TarnelServer& server() { return *server_; }
  int port() const { return server_->port(); }

  // The client's environment: this world's home folder, and `extra`
  // ("NAME=value") in place of any entry of the same name.
  std::vector<std::string> ClientEnv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"HOME=" + home(), "PATH=/usr/bin:/bin"};
    for (auto& e : fixtures::SanitizerEnv()) env.push_back(e);
    return platform::WithEnv(env, extra);
  }
  fixtures::ProgramSpec Spec(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                             const std::string& input = "") const {
    return {TARNEL_CLI_PATH, args, ClientEnv(extraEnv), path(""), input};
  }
  ProgramRun Tarnel(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    const std::string& input = "") const {
    return fixtures::RunProgram(Spec(args, extraEnv, input));
  }

  // A request to the server's plain listener, which must succeed with
  // `want`; the answer's JSON.
  base::Json Call(const std::string& method, const std::string& path, const base::Json& body, int want) {
    auto r = server_->Call(method, path, &body);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return nullptr;
    EXPECT_EQ(r->status, want) << method << " " << path << ": " << r->body;
    return r->json;
  }
  base::Json Get(const std::string& path) {
    auto r = server_->Call("GET", path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->json : base::Json(nullptr);
  }

  // A local unencrypted repository (its folder made) and a manual source of
  // the folder backed up into it; the source's id.
  int64_t MakeSource(const std::string& name, const std::string& folder, const std::string& repo) {
    if (!fs::exists(repo)) {
      fs::create_directories(repo);
      Call("POST", "/api/v1/repositories", base::Json{{"path", repo}, {"encrypt", false}}, 201);
    }
    return SourceInto(name, folder, repo);
  }
  // A source whose repository path is used as it is (the server refuses
  // one that is not registered).
  int64_t SourceInto(const std::string& name, const std::string& folder, const std::string& repo) {
    base::Json made = Call("POST", "/api/v1/sources",
                           base::Json{{"name", name},
                                      {"path", folder},
                                      {"repo_paths", base::Json::array({repo})},
                                      {"schedule", "manual"},
                                      {"enabled", true}},
                           201);
    const base::Json& s = made.is_object() && made.contains("source") ? made["source"] : made;
    return s.is_object() && s.contains("id") ? s["id"].get<int64_t>() : 0;
  }
  std::string SessionStatus(const std::string& id) {
    base::Json s = Get("/api/v1/sessions/" + id);
    return s.is_object() && s.contains("status") && s["status"].is_string() ? s["status"].get<std::string>() : "";
  }

 private:
  base::testing::TempDir dir_{"cli-world"};
  std::unique_ptr<fixtures::TarnelServer> server_;
};

// The line of `text` that starts with `prefix`, without it; "" when none.
inline std::string LineAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.rfind("\n" + prefix);
  if (text.starts_with(prefix))
    at = 0;
  else if (at != std::string::npos)
    ++at;
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace tarnel::cli::testing
