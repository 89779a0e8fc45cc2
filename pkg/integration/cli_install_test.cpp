/*
 * Runs the install, status and uninstall operations against temporary folders, so the real home
 * and $PATH are not involved. A Places object supplies an application folder, a home and a fixed
 * path list; tests add a client or other entries and then check both the returned values and what
 * lies on disk. The last test checks the path list search on its own and touches no files.
 */
#include "pkg/integration/cli_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::integration {
namespace {

namespace fs = std::filesystem;

// Starts without a client and without ~/.local, so each test makes just what it needs. The folders
// are members and last as long as the object, which keeps the paths in p valid.
struct Places {
  base::testing::TempDir app, home;
  CLIInstallPlaces p;
  Places() {
    p.AppDir = app.path().string();
    p.Home = home.path().string();
    p.PathVar = "/usr/bin:/bin";
  }
  fs::path client() const { return app.path() / "tarnel"; }
  fs::path link() const { return home.path() / ".local/bin/tarnel"; }
  void makeClient() const {
    std::ofstream(client()) << "#!/bin/sh\n";
    // A newly written file has no execute permission, and InstallCLIAt would refuse it.
    fs::permissions(client(), fs::perms::owner_all);
  }
};

TEST(CLIInstall, InstallStatusUninstallTwiceEach) {
  Places t;
  t.makeClient();
  auto before = GetCLIInstallStatusAt(t.p);
  EXPECT_FALSE(before.Installed);
  EXPECT_FALSE(before.InPath);
  EXPECT_TRUE(before.Path.empty());
  EXPECT_EQ(before.AppDir, t.p.AppDir);

  // The second round finds the link already there and must succeed without changing the result.
  for (int i = 0; i < 2; ++i) {
    auto st = InstallCLIAt(t.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(fs::is_symlink(t.link()));
    // Reads the stored target without resolving it: the link has to name the client's path
    // directly.
    EXPECT_EQ(fs::read_symlink(t.link()), t.client());
    auto s = GetCLIInstallStatusAt(t.p);
    EXPECT_TRUE(s.Installed);
    EXPECT_TRUE(s.InPath);
    EXPECT_EQ(s.Path, t.client().string());
  }
  struct stat st {};
  ASSERT_EQ(::stat((t.home.path() / ".local/bin").c_str(), &st), 0);
  // mkdir applies the process umask, so this expects one that clears none of these bits, such as
  // 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No staging link is left.
  size_t entries = 0;
  // An entry's path is not empty, so each one adds 1. A leftover temporary link would raise the
  // count to 2.
  for (const auto& e : fs::directory_iterator(t.home.path() / ".local/bin")) entries += e.path().empty() ? 0 : 1;
  EXPECT_EQ(entries, 1u);

  for (int i = 0; i < 2; ++i) {
    auto un = UninstallCLIAt(t.p);
    ASSERT_TRUE(un.ok()) << un.error().message();
    // symlink_status does not follow the link, so even a dangling one left behind would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.link())));
    EXPECT_FALSE(GetCLIInstallStatusAt(t.p).InPath);
  }
  // The client file still exists here, yet "path" must be missing, because nothing on the PATH
  // leads to it.
  EXPECT_EQ(ToJson(GetCLIInstallStatusAt(t.p)).dump(),
            base::Json({{"installed", false}, {"in_path", false}, {"app_dir", t.p.AppDir}}).dump());
}

TEST(CLIInstall, NoClientBesideTheProgram) {
  Places t;
  auto st = InstallCLIAt(t.p);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrCLIInstallRefused));
  EXPECT_EQ(st.error().message(), "cannot install: no command-line client at " + t.client().string());
  // The refusal has to come before any folder is made.
  EXPECT_FALSE(fs::exists(t.home.path() / ".local"));
  // On the PATH but without the file it should find: not installed.
  t.p.PathVar = "/usr/bin:" + t.p.AppDir;
  // No link exists at this point, so InPath can come only from the path list.
  auto s = GetCLIInstallStatusAt(t.p);
  EXPECT_TRUE(s.InPath);
  EXPECT_FALSE(s.Installed);
  EXPECT_TRUE(s.Path.empty());
  t.makeClient();
  s = GetCLIInstallStatusAt(t.p);
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Path, t.client().string());
  // A folder at the client's name is no client.
  fs::remove(t.client());
  // A new folder normally has execute permission, so only the check for a regular file turns it
  // down.
  fs::create_directory(t.client());
  EXPECT_FALSE(InstallCLIAt(t.p).ok());
  // An unknown program folder is reported first, ahead of any look at the client or the link.
  t.p.AppDir.clear();
  EXPECT_EQ(InstallCLIAt(t.p).error().message(), "cannot determine application directory");
  EXPECT_EQ(UninstallCLIAt(t.p).error().message(), "cannot determine application directory");
}

TEST(CLIInstall, ForeignFilesAndLinksAreLeftAlone) {
  // Each plant function puts a different entry at the link's name; other is an existing file that
  // is not the client.
  struct Row {
    const char* name;
    void (*plant)(const fs::path& link, const fs::path& other);
  } rows[] = {
      {"a file", [](const fs::path& link, const fs::path&) { std::ofstream(link) << "mine\n"; }},
      {"a link to another program",
       [](const fs::path& link, const fs::path& other) { fs::create_symlink(other, link); }},
      {"a dangling link",
       [](const fs::path& link, const fs::path& other) { fs::create_symlink(other.string() + ".gone", link); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Places t;
    t.makeClient();
    // Made by hand because InstallCLIAt, which would create the folder, has to find the entry
    // already in place.
    fs::create_directories(t.link().parent_path());
    const fs::path other = t.home.path() / "other-tarnel";
    std::ofstream(other) << "#!/bin/sh\n";
    r.plant(t.link(), other);
    // Taken without following links, so a link replaced by a file, or the reverse, shows up in the
    // comparison after both calls.
    const auto before = fs::symlink_status(t.link()).type();

    auto in = InstallCLIAt(t.p);
    ASSERT_FALSE(in.ok());
    EXPECT_TRUE(base::Is(in.error(), ErrCLIInstallRefused));
    EXPECT_EQ(in.error().message(),
              "cannot install: " + t.link().string() + " exists and is not a link to this server's client");
    auto un = UninstallCLIAt(t.p);
    ASSERT_FALSE(un.ok());
    EXPECT_TRUE(base::Is(un.error(), ErrCLIInstallRefused));
    EXPECT_EQ(un.error().message(),
              "cannot uninstall: " + t.link().string() + " is not a link to this server's client");
    EXPECT_EQ(fs::symlink_status(t.link()).type(), before);
    // A foreign entry does not count as being on the PATH, even though it bears the client's name.
    EXPECT_FALSE(GetCLIInstallStatusAt(t.p).InPath);
  }
}

TEST(CLIInstall, PathListHolds) {
  EXPECT_TRUE(PathListHolds("/a:/opt/tarnel/bin:/b", "/opt/tarnel/bin"));
  EXPECT_TRUE(PathListHolds("/opt/tarnel/bin/", "/opt/tarnel/bin"));
  EXPECT_FALSE(PathListHolds("/opt/Tarnel/bin", "/opt/tarnel/bin"));  // no case folding
  // Whole entries are compared, so a folder that merely begins with the wanted name does not
  // match.
  EXPECT_FALSE(PathListHolds("/opt/tarnel/bin2", "/opt/tarnel/bin"));
  EXPECT_FALSE(PathListHolds("", "/x"));
  // An empty folder is turned down before the list is searched, so it cannot match an empty entry.
  EXPECT_FALSE(PathListHolds("/x", ""));
}

}  // namespace
}  // namespace tarnel::integration
