#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::fsutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs read(path) and, should it still block after a while (a FIFO opened
// without O_NONBLOCK waits for a writer for ever), opens the FIFO's other end
// to let it go, so that a fault fails the test instead of hanging it.
template <class Fn>
auto ReadUnblocked(const std::string& fifo, Fn read, bool* blocked) {
  std::atomic<bool> returned{false};
  std::thread guard([&] {
    if (base::testing::WaitUntil([&] { return returned.load(); }, 5s)) return;
    *blocked = true;
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  });
  auto r = read();
  returned = true;
  guard.join();
  return r;
}

class StoredFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  base::testing::TempDir tmp_{"stored-file"};
  fs::path dir_ = tmp_.path();
};

// Only regular files are read, and a FIFO or device in a stored file's place
// is refused at once instead of blocking the reader.
TEST_F(StoredFileTest, OnlyRegularFilesAreRead) {
  Write("plain", "0123456789");
  fs::create_symlink(dir_ / "plain", dir_ / "link-to-plain");
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir_ / "link-to-device");
  fs::create_directory(dir_ / "folder");

  struct Case {
    const char* name;
    bool ok;
    std::string message;  // of the failure
  };
  const Case cases[] = {
      {"plain", true, ""},
      {"link-to-plain", true, ""},
      {"fifo", false, "open " + P("fifo") + ": not a regular file"},
      {"link-to-fifo", false, "open " + P("link-to-fifo") + ": not a regular file"},
      {"link-to-device", false, "open " + P("link-to-device") + ": not a regular file"},
      {"folder", false, "open " + P("folder") + ": not a regular file"},
      {"missing", false, "open " + P("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool blocked = false;
    auto r = ReadUnblocked(
        P("fifo"), [&] { return ReadFile(P(c.name)); }, &blocked);
    EXPECT_FALSE(blocked) << "the read blocked";
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(base::AsString(*r), "0123456789");
      continue;
    }
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(base::Is(r.error(), ErrNotRegularFile), c.message.ends_with("not a regular file"));
  }

  auto f = OpenStoredFile(P("plain"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size, 10);
  EXPECT_EQ(::fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor is handed back blocking";
  ::close(f->fd);
}

// A limit refuses a larger file before reading it (a sparse 5 GiB file costs
// nothing here), and takes a file of exactly the limit.
TEST_F(StoredFileTest, SizeLimitRefusesLargerFilesBeforeReading) {
  Write("ten", "0123456789");
  {
    int fd = ::open(P("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{5} << 30), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    int64_t limit;
    bool ok;
  };
  for (const Case& c : {Case{"ten", 10, true}, Case{"ten", -1, true}, Case{"ten", 9, false}, Case{"ten", 0, false},
                        Case{"huge", 16 << 20, false}}) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    auto r = ReadFile(P(c.name), c.limit);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) continue;
    EXPECT_TRUE(base::Is(r.error(), ErrFileTooLarge));
    const int64_t size = std::string(c.name) == "ten" ? 10 : int64_t{5} << 30;
    EXPECT_EQ(r.error().message(), "read " + P(c.name) + ": " + std::to_string(size) + " bytes exceeds the limit of " +
                                       std::to_string(c.limit) + " bytes");
  }
}

// ReadFileInto leaves exactly the file's bytes in a buffer kept from read
// to read, whatever the buffer held: after a larger file, for an empty one,
// and for a file whose recorded size is not its length (a /proc file
// records 0 and is read to its end), within the limit too.
TEST_F(StoredFileTest, ReadIntoAKeptBufferHoldsExactlyTheFile) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  Write("big", big);
  Write("ten", "0123456789");
  Write("empty", "");
  const std::string cmdline = base::testing::ReadFileText("/proc/self/cmdline");
  ASSERT_FALSE(cmdline.empty());

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {P("big"), big}, {P("ten"), "0123456789"}, {P("empty"), ""}, {"/proc/self/cmdline", cmdline},
      {P("big"), big}, {P("ten"), "0123456789"},
  };
  base::Bytes buf;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(ReadFileInto(c.path, -1, buf).ok());
    EXPECT_EQ(buf.size(), c.want.size());
    EXPECT_TRUE(base::AsString(buf) == c.want);
  }
  // The limit holds for what is read beyond the recorded size.
  auto st = ReadFileInto("/proc/self/cmdline", 3, buf);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, ErrFileTooLarge));
  EXPECT_EQ(st.error().message(),
            "read /proc/self/cmdline: " + std::to_string(cmdline.size()) + " bytes exceeds the limit of 3 bytes");
}

}  // namespace
}  // namespace ombrel::fsutil
