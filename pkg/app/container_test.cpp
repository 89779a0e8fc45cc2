// The container's builder: the device identity it keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::app {
namespace {

using base::testing::ReadFileText;
using base::testing::TempDir;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(DeviceID, KeptWhenValidMadeWhenMissingRefusedOtherwise) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool kept;
  };
  const Case cases[] = {
      {"exact id", id, true},
      {"id with a line end", id + "\n", true},
      {"id with blanks and CRLF", "  " + id + " \r\n", true},
      {"upper-case hex is still the same id", "0123456789ABCDEF0123456789ABCDEF", true},
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"33 hex digits", id + "0", false},
      {"31 hex digits", id.substr(1), false},
      {"not hex", "0123456789abcdef0123456789abcdeg", false},
      {"two ids", id + "\n" + id, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.path() / "device_id";
    if (c.content) WriteFile(file, *c.content);
    auto made = GenerateDeviceID(dir.path());
    if (c.content && !c.kept) {
      // Manifests are stored under the id: a damaged file stops the start
      // and is left as it is.
      ASSERT_FALSE(made.ok()) << c.name << ": " << *made;
      EXPECT_NE(made.error().message().find("holds no device id"), std::string::npos) << made.error().message();
      EXPECT_EQ(ReadFileText(file), *c.content) << c.name;
      continue;
    }
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().message();
    std::string got = *made;
    if (c.kept) {
      std::string want = c.content->find("ABC") != std::string::npos ? "0123456789ABCDEF0123456789ABCDEF" : id;
      EXPECT_EQ(got, want) << c.name;
      // A kept id leaves the file as it was.
      EXPECT_EQ(ReadFileText(file), *c.content) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(got, std::regex("[0-9a-f]{32}"))) << c.name << ": " << got;
      EXPECT_NE(got, id) << c.name;
      EXPECT_EQ(ReadFileText(file), got) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      // Made once: the next start reads the same id.
      auto again = GenerateDeviceID(dir.path());
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(*again, got) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnel::app
