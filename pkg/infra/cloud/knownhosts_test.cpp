// Known-hosts lookups and fingerprints against lines and fingerprints that
// OpenSSH's own tools wrote (ssh-keygen -l and ssh-keygen -H).
#include "pkg/infra/cloud/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace tarnel::cloud {
namespace {

// Runs the known-hosts functions on two fixed Ed25519 keys. A table of file texts is looked up
// with kKey1 as the presented key, so a line that holds kKey2 stands for a different key of the
// same host. A second test writes lines to a file in a temporary folder, reads the text back and
// looks both hosts up in it, which ties the writer to the reader. The last tests compare
// fingerprints, as printed and as typed, and the path built from HOME.
const char kKey1[] = "AAAAC3NzaC1lZDI1NTE5AAAAIKciQ2qgk7oy9orFK7v6ByB6eMvtRmMBAFoB4v02V5eF";
const char kKey2[] = "AAAAC3NzaC1lZDI1NTE5AAAAINGCKx2XBdeUdkOSdCRZerYPSmBFGlQWJ3vyAIEn0IOu";

// The decoded result is dereferenced without a check, so pass valid Base64. The type is fixed
// here; the row that needs another type writes it into the line's text instead.
SSHHostKey key(const char* b64) { return SSHHostKey{"ssh-ed25519", *base::Base64Decode(b64)}; }

TEST(KnownHosts, VerdictsOfLinesAsOpenSSHReadsThem) {
  // Held as std::string so that a literal plus k1 joins text; two character pointers could not be
  // added.
  const std::string k1 = kKey1, k2 = kKey2;
  // Each row gives a whole file text, the host and port looked up in it and the verdict expected
  // for kKey1. Field order matters, as the rows are filled by position.
  const struct {
    const char* name;
    std::string text;
    std::string host;
    int port;
    KnownHostsVerdict want;
  } cases[] = {
      {"empty file", "", "files.example.com", 22, KnownHostsVerdict::Unknown},
      {"plain name", "files.example.com ssh-ed25519 " + k1 + "\n", "files.example.com", 22, KnownHostsVerdict::Known},
      {"name compared without case", "Files.Example.COM ssh-ed25519 " + k1 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Known},
      {"port 22 is not bracketed", "[files.example.com]:22 ssh-ed25519 " + k1 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Unknown},
      {"bracketed with port", "[127.0.0.1]:2222 ssh-ed25519 " + k1 + "\n", "127.0.0.1", 2222, KnownHostsVerdict::Known},
      {"bracketed entry is not the bare host", "[127.0.0.1]:2222 ssh-ed25519 " + k1 + "\n", "127.0.0.1", 22,
       KnownHostsVerdict::Unknown},
      {"other port", "[127.0.0.1]:2222 ssh-ed25519 " + k1 + "\n", "127.0.0.1", 2223, KnownHostsVerdict::Unknown},
      {"comma list", "alpha,files.example.com,10.0.0.9 ssh-ed25519 " + k1 + " a comment\n", "files.example.com", 22,
       KnownHostsVerdict::Known},
      {"wildcards", "*.example.com ssh-ed25519 " + k1 + "\n", "files.example.com", 22, KnownHostsVerdict::Known},
      {"negation excludes", "*.example.com,!files.example.com ssh-ed25519 " + k1 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Unknown},
      {"comments and blank lines",
       "# files.example.com ssh-ed25519 " + k2 + "\n\n   \nfiles.example.com ssh-ed25519 " + k1 + "\r\n",
       "files.example.com", 22, KnownHostsVerdict::Known},
      // Written by ssh-keygen -H from "[127.0.0.1]:2222 ..." and
      // "files.example.com ...".
      {"hashed bracketed", "|1|H7IhW1HG/d4QlLRiHXLJGE20ebs=|4nO2N/CmjWw5tnAbNhY2w0IyIAs= ssh-ed25519 " + k1 + "\n",
       "127.0.0.1", 2222, KnownHostsVerdict::Known},
      {"hashed name", "|1|DJfjkMZz7FzNoaD0QpCRE65w5TQ=|ZYWG1n8YehIf4r2C0pk4Dy+qErE= ssh-ed25519 " + k1 + "\n",
       "files.example.com", 22, KnownHostsVerdict::Known},
      {"hashed name of another host",
       "|1|DJfjkMZz7FzNoaD0QpCRE65w5TQ=|ZYWG1n8YehIf4r2C0pk4Dy+qErE= ssh-ed25519 " + k1 + "\n", "other.example.com", 22,
       KnownHostsVerdict::Unknown},
      {"changed key", "files.example.com ssh-ed25519 " + k2 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Changed},
      {"changed key, hashed", "|1|H7IhW1HG/d4QlLRiHXLJGE20ebs=|4nO2N/CmjWw5tnAbNhY2w0IyIAs= ssh-ed25519 " + k2 + "\n",
       "127.0.0.1", 2222, KnownHostsVerdict::Changed},
      {"old and new key both listed",
       "files.example.com ssh-ed25519 " + k2 + "\nfiles.example.com ssh-ed25519 " + k1 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Known},
      {"same key listed twice", "files.example.com ssh-ed25519 " + k1 + "\nfiles.example.com ssh-ed25519 " + k1 + "\n",
       "files.example.com", 22, KnownHostsVerdict::Known},
      {"other key type of the same bytes", "files.example.com ssh-rsa " + k1 + "\n", "files.example.com", 22,
       KnownHostsVerdict::Changed},
      {"revoked", "@revoked * ssh-ed25519 " + k1 + "\nfiles.example.com ssh-ed25519 " + k1 + "\n", "files.example.com",
       22, KnownHostsVerdict::Revoked},
      {"revoked other key", "@revoked * ssh-ed25519 " + k2 + "\nfiles.example.com ssh-ed25519 " + k1 + "\n",
       "files.example.com", 22, KnownHostsVerdict::Known},
      {"certificate authorities are not host keys", "@cert-authority *.example.com ssh-ed25519 " + k1 + "\n",
       "files.example.com", 22, KnownHostsVerdict::Unknown},
      {"broken lines are passed over",
       "files.example.com\nfiles.example.com ssh-ed25519 !!notbase64!!\n"
       "files.example.com ssh-ed25519 " +
           k1 + "\n",
       "files.example.com", 22, KnownHostsVerdict::Known},
  };
  // A row whose only matching line holds k2 must give Changed, while one whose lines do not match
  // the host must give Unknown even if k1 stands there. The row's name is printed on failure, as
  // the line number is the same for the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(checkKnownHosts(c.text, c.host, c.port, key(kKey1)), c.want) << c.name;
  }
}

TEST(KnownHosts, AppendedLinesAreFoundAgain) {
  base::testing::TempDir dir;
  // The test makes neither "home" nor ".ssh", so the first append has to create both levels.
  const std::string path = (dir.path() / "home" / ".ssh" / "known_hosts").string();
  // Must come before the first append. The dereference relies on a missing file being a success
  // with empty text, not an error.
  EXPECT_EQ(*readKnownHosts(path), "") << "a missing file reads as empty";
  ASSERT_TRUE(appendKnownHost(path, knownHostsLine("127.0.0.1", 2222, key(kKey1))).ok());
  // The second append meets an existing file and must add to it, not replace it.
  ASSERT_TRUE(appendKnownHost(path, knownHostsLine("files.example.com", 22, key(kKey2))).ok());
  const std::string text = *readKnownHosts(path);
  // Compares the exact text: one line break after each line, brackets for port 2222 and the bare
  // name for port 22.
  EXPECT_EQ(text,
            std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kKey1 + "\nfiles.example.com ssh-ed25519 " + kKey2 + "\n");
  EXPECT_EQ(checkKnownHosts(text, "127.0.0.1", 2222, key(kKey1)), KnownHostsVerdict::Known);
  // Written with port 22 and looked up with port 0: both stand for the bare name, so the line must
  // be found.
  EXPECT_EQ(checkKnownHosts(text, "files.example.com", 0, key(kKey2)), KnownHostsVerdict::Known);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "home" / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KnownHosts, FingerprintsAsSshKeygenPrintsThemAndAsUsersTypeThem) {
  // A SHA-256 is 32 bytes, which Base64 writes as 44 characters with one "=" at the end; without
  // the padding 43 remain after the prefix.
  EXPECT_EQ(sshFingerprint(key(kKey1)), "SHA256:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg");
  EXPECT_EQ(sshFingerprint(key(kKey2)), "SHA256:imESURsoOuGOIq8AxJaWY0ID7boAundmXLmiv7lRJkU");
  // Prefix, padding and surrounding white space may vary, but letter case may not, since Base64
  // gives "a" and "A" different values. The shortened, bare-prefix and empty rows guard against a
  // comparison that accepts a mere beginning of the fingerprint.
  const struct {
    const char* given;
    bool match;
  } cases[] = {
      {"SHA256:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg", true},
      {"SHA256:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg=", true},
      {"ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg", true},
      {"ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg=", true},
      {"  SHA256:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg\n", true},
      {"SHA256:AP45PA/4LVYTNSWDEXZDWQKED/N7UKO4335J9TYHYMG", false},
      {"SHA256:imESURsoOuGOIq8AxJaWY0ID7boAundmXLmiv7lRJkU", false},
      {"SHA256:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhy", false},
      {"SHA256:", false},
      {"", false},
      {"MD5:ap45pa/4lvyTNsWDeXzdWQkED/n7UkO4335J9tyhyMg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprintMatches(c.given, key(kKey1)), c.match) << c.given;
}

TEST(KnownHosts, ThePathFollowsHome) {
  // The expected path is built from this value alone, so the folder need not exist.
  base::testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(knownHostsPath(), "/home/someone/.ssh/known_hosts");
}

}  // namespace
}  // namespace tarnel::cloud
