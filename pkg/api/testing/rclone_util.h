// Running rclone, an independent WebDAV client, against a server on
// 127.0.0.1 in the WebDAV tests, and comparing the trees it copies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/platform/process.h"

namespace tarnel::api::testing {

// rclone with `url` as the ":webdav:" remote, its configuration, home and
// cache in `work`; quiet (only errors, joined to the output), one try.
inline platform::CommandResult RunRclone(const std::string& url, const std::vector<std::string>& args,
                                         const std::filesystem::path& work) {
  auto exe = platform::LookPath("rclone");
  EXPECT_TRUE(exe.ok()) << "rclone is not installed (scripts/deps.txt)";
  if (!exe.ok()) return {};
  std::filesystem::create_directories(work / "cache");
  if (!std::filesystem::exists(work / "rclone.conf")) std::ofstream(work / "rclone.conf") << "";
  std::vector<std::string> argv = {*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* flag : {"-q", "--retries=1", "--low-level-retries=1", "--contimeout=10s", "--timeout=60s"}) {
    argv.emplace_back(flag);
  }
  argv.push_back("--webdav-url=" + url);
  std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=" + work.string(),
                                   "RCLONE_CONFIG=" + (work / "rclone.conf").string(),
                                   "XDG_CACHE_HOME=" + (work / "cache").string()};
  // A safety stop for a hung client, not a speed check.
  auto r = platform::RunCollect(*exe, argv, envv, std::chrono::minutes(5));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : platform::CommandResult{};
}

// Every regular file below root, by relative path, with its content.
inline std::map<std::string, std::string> TreeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[std::filesystem::relative(e.path(), root).string()] = base::testing::ReadFileText(e.path());
    }
  }
  return out;
}

}  // namespace tarnel::api::testing
