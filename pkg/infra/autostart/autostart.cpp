// XDG autostart manager: see autostart.h.
#include "pkg/infra/autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/platform/desktop_entry.h"

namespace tarnel::autostart {
namespace {

namespace fs = std::filesystem;

// "Tarnel Backup" -> "tarnel-backup.desktop".
std::string entryFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (keep) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      // A run of other characters becomes one dash, and none is put at the front: "  My  App!"
      // gives "my-app-", which the trimming below cuts to "my-app". A slash is replaced too, so
      // the name cannot lead out of the folder.
      out.push_back('-');
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
  // A name made up of punctuation alone, such as "!!!", ends up empty here and shares the entry
  // file of the default name.
  if (out.empty()) out = "tarnel-backup";
  return out + ".desktop";
}

// Resolves against the current working directory and tidies the text only; symbolic links stay as
// they are. In /home/u, "./prog" becomes "/home/u/prog". Enable and IsEnabled both go through it,
// which is what makes their paths comparable.
base::Result<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Error(ec.message());
  return abs.lexically_normal().string();
}

// Neither field changes after construction, so the state that calls share is the entry file on
// disk.
class xdgManager : public Manager {
 public:
  xdgManager(std::optional<std::string> dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    if (name_.empty()) name_ = std::string(kDefaultName);
  }

  base::Status Enable(const std::string& exePath) override {
    auto abs = absolutePath(exePath);
    if (!abs.ok()) return base::Errorf("resolve exe path: %w", abs.error());
    // Checked before any folder is created, so a program that does not exist leaves nothing
    // behind.
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) {
      return base::Errorf("exe not found: %w", base::Error(base::Format("stat %s: %s", *abs, base::ErrnoText(errno))));
    }
    // Returned unwrapped because callers compare this error by identity.
    if (!dir_) return ErrUnsupportedPlatform;
    std::error_code ec;
    fs::create_directories(*dir_, ec);
    if (ec) return base::Errorf("open autostart folder: %w", base::Error(ec.message()));

    std::string name;
    // A line break in the name would end the Name line and let the rest be read as another key.
    for (char c : name_) name.push_back(c == '\n' || c == '\r' ? ' ' : c);
    const std::string content = "[Desktop Entry]\nType=Application\nName=" + name +
                                "\nExec=" + platform::DesktopExecForProgram(*abs) +
                                "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so a reader never sees
    // half an entry.
    const std::string path = entryPath();
    // The temporary file sits in the same folder, so the rename stays within one file system, and
    // it lacks the .desktop ending that marks an entry.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errorf("write autostart entry: %w", base::Error(base::ErrnoText(errno)));
    size_t done = 0;
    int err = 0;
    // write may take fewer bytes than asked for, so the loop goes on from the offset reached; an
    // interrupted call is repeated from the same offset.
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // The first error is the one reported, and the rename happens only if writing, flushing and
    // closing all succeeded. Flushing first keeps a crash from leaving the final name on a file
    // without its content.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      return base::Errorf("write autostart entry: %w", base::Error(base::ErrnoText(err)));
    }
    return base::OkStatus();
  }

  base::Status Disable() override {
    if (!dir_) return ErrUnsupportedPlatform;
    // ENOTDIR means that a part of the folder path is not a folder, so no entry can exist there
    // and the call succeeds as for ENOENT.
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return base::Errorf("delete autostart entry: %w", base::Error(base::ErrnoText(errno)));
    }
    return base::OkStatus();
  }

  bool IsEnabled(const std::string& exePath) override {
    auto abs = absolutePath(exePath);
    if (!abs.ok() || !dir_) return false;
    std::ifstream in(entryPath(), std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    auto exec = platform::DesktopEntryValue(ss.str(), "Exec");
    if (!exec) return false;
    // Compares the program decoded from the Exec value, not its raw text, so quoting does not
    // matter.
    return platform::DesktopExecProgram(*exec) == *abs;
  }

 private:
  // Dereferences dir_ unchecked: each caller tests it first.
  std::string entryPath() const { return *dir_ + "/" + entryFileName(name_); }

  std::optional<std::string> dir_;
  std::string name_;
};

}  // namespace

// The folder is looked up once, here. A failed lookup is not reported now but kept as an empty
// dir_, which the later calls turn into their answer.
std::shared_ptr<Manager> NewManager(std::string valueName) {
  auto dir = platform::AutostartDir();
  return std::make_shared<xdgManager>(dir.ok() ? std::optional<std::string>(*dir) : std::nullopt, std::move(valueName));
}

std::shared_ptr<Manager> NewManagerInDir(std::string autostartDir, std::string valueName) {
  return std::make_shared<xdgManager>(std::move(autostartDir), std::move(valueName));
}

}  // namespace tarnel::autostart
