// Memory of the backup engine on trees of many small files.
//
//   scale_bench [--files N] [--folders F] [--small-files N] [--small-folders F] [--dir DIR]
//
// Generates a tree of N empty files in F folders (1,000,000 in 1,000 by
// default, TARNEL_SCALE_FILES and TARNEL_SCALE_FOLDERS change them) and a
// small one (10,000 in 100), backs each up into a new repository through
// the engine's pipeline and runs the backup again with nothing changed. Each
// run is a child process of its own. The child first backs up a tree of one
// file into a repository of its own and runs that backup again: what any
// run costs whatever the number of files (the code paged in, thread stacks,
// the allocator's own pages) is then in its resident memory, and that
// warm-up's growth is printed as the fixed cost of a run. The run's peak RSS
// above its resident memory before it is reported as bytes per file, with
// the resident memory it keeps once the run is over and its heap is
// trimmed. Trees are kept in DIR (a new folder under the system's temporary
// folder by default, removed at the end) and reused when a later run names
// the same DIR.
//
// Two more targets compare runs of the same program: the rerun's peak RSS
// above its start over the first backup's, at most 1 (rerun_rss_vs_first,
// at the large tree), and the time of a no-change rerun of a tree of 20,000
// files of 1 KiB in 100 folders (TARNEL_SCALE_RERUN_FILES) over a plain
// lstat walk of the same tree in the same run, at most 2 (rerun_vs_walk).
//
// One line per target: "target <name> <figure> <limit> met|missed".
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/peak_resident.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/platform/memory.h"

namespace fs = std::filesystem;
using namespace ombrel;

namespace {

constexpr const char* kDevice = "scale";
constexpr double kMiB = 1048576.0;
// The peak RSS of a backup and of its no-change rerun, per file.
constexpr double kBytesPerFileLimit = 250;

struct Args {
  long files = 1000000, folders = 1000;
  long smallFiles = 10000, smallFolders = 100;
  long rerunFiles = 20000, rerunFolders = 100;
  std::string dir;
};

long envLong(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : def;
}

Args parse(int argc, char** argv) {
  Args a;
  a.files = envLong("TARNEL_SCALE_FILES", a.files);
  a.folders = envLong("TARNEL_SCALE_FOLDERS", a.folders);
  a.rerunFiles = envLong("TARNEL_SCALE_RERUN_FILES", a.rerunFiles);
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "--files")
      a.files = std::atol(next().c_str());
    else if (s == "--folders")
      a.folders = std::atol(next().c_str());
    else if (s == "--small-files")
      a.smallFiles = std::atol(next().c_str());
    else if (s == "--small-folders")
      a.smallFolders = std::atol(next().c_str());
    else if (s == "--dir")
      a.dir = next();
  }
  if (a.folders < 1) a.folders = 1;
  if (a.smallFolders < 1) a.smallFolders = 1;
  return a;
}

// files files of fill bytes each (empty by default) spread evenly over
// folders folders ("d0000/f0000000"). A tree whose marker names the same
// counts is taken as it is.
bool makeTree(const fs::path& root, long files, long folders, size_t fill = 0) {
  const fs::path marker = root / ".scale-tree";
  const std::string want = std::to_string(files) + " " + std::to_string(folders) + " " + std::to_string(fill);
  const std::string content(fill, 'x');
  {
    std::ifstream in(marker);
    std::string have;
    if (in && std::getline(in, have) && have == want) return true;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  for (long d = 0; d < folders; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04ld", d);
    const fs::path folder = root / "tree" / name;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const long first = files * d / folders, last = files * (d + 1) / folders;
    for (long f = first; f < last; ++f) {
      char file[32];
      std::snprintf(file, sizeof file, "f%07ld", f);
      std::ofstream out(folder / file, std::ios::binary);
      if (!out) return false;
      // Each file its own bytes, so that none is a duplicate of another.
      if (fill > 0) out << f << content.substr(std::to_string(f).size());
    }
  }
  std::ofstream(marker) << want << "\n";
  // The rerun takes a file as unchanged only when it is older than the
  // previous snapshot's second: the first backup starts a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return true;
}

struct RunFigures {
  bool ok = false;
  double fixedBytes = 0;  // what the warm-up run added to the child's resident memory
  double peakBytes = 0;   // the child's peak RSS
  double startBytes = 0;  // its resident memory before the run
  double afterBytes = 0;  // and once the run is over and the heap trimmed
  double runSecs = 0;     // the measured run alone
  double secs = 0;        // the child's whole life
};

double residentBytes() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<double>(m->residentBytes) : 0;
}

// One backup of tree into repo through the engine's pipeline.
bool backUp(const fs::path& tree, const fs::path& repo, const char* what) {
  simple::PipelineConfig c;
  c.RepoRoot = repo.string();
  c.SourceID = 1;
  c.SourceName = "scale";
  c.SourcePath = tree.string();
  c.DeviceID = kDevice;
  auto p = simple::NewSimplePipeline(simple::NewLocalBlobStore(c.RepoRoot), c);
  auto r = p->Run(base::Context::Background());
  (void)p->Close();
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    return false;
  }
  if (r->FailedFiles != 0) {
    std::fprintf(stderr, "%s: %d failed files\n", what, r->FailedFiles);
    return false;
  }
  return true;
}

// One backup of tree into repo in a child process, after a warm-up backup
// of the one-file tree warm into a new repository under scratch; the child
// sends its figures back through a pipe.
RunFigures backupInChild(const fs::path& tree, const fs::path& repo, const fs::path& warm, const fs::path& scratch,
                         const char* what) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    RunFigures f;
    const double cold = residentBytes();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    // A backup of the one-file tree and its rerun: both kinds of run have
    // then paged in their code (the rerun's decoding of the previous
    // snapshot among it).
    const bool warmed = simple::InitRepo(scratch.string(), kDevice).ok() && backUp(warm, scratch, "warm-up") &&
                        backUp(warm, scratch, "warm-up rerun");
    fs::remove_all(scratch, ec);
    platform::TrimHeap();
    f.startBytes = residentBytes();
    f.fixedBytes = f.startBytes - cold;
    // The warm-up's peak is not taken for the run's.
    const bool reset = bench::resetPeakResident();
    const auto began = std::chrono::steady_clock::now();
    f.ok = warmed && reset && backUp(tree, repo, what);
    f.runSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!reset) std::fprintf(stderr, "%s: the peak RSS cannot be reset\n", what);
    f.peakBytes = static_cast<double>(bench::peakResident());
    platform::TrimHeap();
    f.afterBytes = residentBytes();
    ssize_t w = ::write(fds[1], &f, sizeof f);
    ::_exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  ::close(fds[1]);
  RunFigures f;
  ssize_t got = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || got != static_cast<ssize_t>(sizeof f)) return {};
  f.ok = f.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return f;
}

void target(const std::string& name, double ratio, double limit) {
  std::printf("target %s %.1f %.0f %s\n", name.c_str(), ratio, limit, ratio <= limit ? "met" : "missed");
}
void targetRatio(const std::string& name, double ratio, double limit) {
  std::printf("target %s %.2f %.1f %s\n", name.c_str(), ratio, limit, ratio <= limit ? "met" : "missed");
}

// Seconds of a plain walk of root: each folder read, each entry lstat'ed.
double lstatWalk(const fs::path& root, long* seen) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> todo{root.string()};
  long n = 0;
  while (!todo.empty()) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      ++n;
      if (S_ISDIR(st.st_mode)) todo.push_back(std::move(path));
    }
    ::closedir(d);
  }
  *seen = n;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

struct CaseFigures {
  bool ok = false;
  RunFigures backup, rerun;
};

// The backup and the no-change rerun of one tree of files of fill bytes;
// ok is false when a run failed.
CaseFigures runCase(const fs::path& work, const std::string& label, long files, long folders, size_t fill = 0) {
  CaseFigures out;
  const fs::path root = work / label;
  if (!makeTree(root, files, folders, fill)) {
    std::fprintf(stderr, "%s: cannot make the tree under %s\n", label.c_str(), root.c_str());
    return out;
  }
  const fs::path repo = root / "repo";
  std::error_code ec;
  fs::remove_all(repo, ec);
  // The warm-up tree: one empty file.
  const fs::path warm = work / "warm";
  fs::create_directories(warm / "tree", ec);
  std::ofstream(warm / "tree" / "f");
  if (auto st = simple::InitRepo(repo.string(), kDevice); !st.ok()) {
    std::fprintf(stderr, "%s: init: %s\n", label.c_str(), st.error().message().c_str());
    return out;
  }
  bool ok = true;
  for (const char* run : {"backup", "rerun"}) {
    RunFigures f = backupInChild(root / "tree", repo, warm / "tree", warm / "repo", run);
    // What the run added to the process, per file: the program's own pages
    // (code, libraries) and what any run keeps are there before any file of
    // the tree is seen.
    const double perFile = (f.peakBytes - f.startBytes) / static_cast<double>(std::max(files, 1L));
    std::printf(
        "scale %s %s: files %ld, peak RSS %.1f MiB (%.1f MiB before the run, of which %.1f MiB the warm-up's; "
        "%.1f MiB after it), %.0f bytes per file, run %.2f s, %.1f s in all%s\n",
        label.c_str(), run, files, f.peakBytes / kMiB, f.startBytes / kMiB, f.fixedBytes / kMiB, f.afterBytes / kMiB,
        perFile, f.runSecs, f.secs, f.ok ? "" : " (failed)");
    if (fill == 0) target("scale_" + std::string(run) + "_bytes_per_file_" + label, perFile, kBytesPerFileLimit);
    ok = ok && f.ok;
    (std::string(run) == "backup" ? out.backup : out.rerun) = f;
  }
  fs::remove_all(repo, ec);
  out.ok = ok;
  return out;
}

std::string countLabel(long n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "m";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
  // As the engine's programs do at their start (the runs are its children).
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  Args a = parse(argc, argv);
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  bool own = a.dir.empty();
  fs::path work = own ? fs::temp_directory_path() / ("scale_bench." + std::to_string(::getpid())) : fs::path(a.dir);
  std::error_code ec;
  fs::create_directories(work, ec);
  bool ok = true;
  if (a.rerunFiles > 0) {
    const std::string label = "rerun" + countLabel(a.rerunFiles);
    CaseFigures c = runCase(work, label, a.rerunFiles, a.rerunFolders, 1024);
    // The walk's best of three, its folders read from the cache as the
    // rerun's were.
    double walk = 0;
    long seen = 0;
    for (int i = 0; i < 3; ++i) {
      const double w = lstatWalk(work / label / "tree", &seen);
      walk = i == 0 ? w : std::min(walk, w);
    }
    std::printf("scale %s: lstat walk of %ld entries %.3f s, no-change rerun %.3f s\n", label.c_str(), seen, walk,
                c.rerun.runSecs);
    targetRatio("rerun_vs_walk", walk > 0 ? c.rerun.runSecs / walk : 1e9, 2.0);
    ok = c.ok && ok;
  }
  if (a.smallFiles > 0) ok = runCase(work, countLabel(a.smallFiles), a.smallFiles, a.smallFolders).ok && ok;
  if (a.files > 0) {
    CaseFigures c = runCase(work, countLabel(a.files), a.files, a.folders);
    const double first = c.backup.peakBytes - c.backup.startBytes;
    const double rerun = c.rerun.peakBytes - c.rerun.startBytes;
    targetRatio("rerun_rss_vs_first", first > 0 ? rerun / first : 1e9, 1.0);
    ok = c.ok && ok;
  }
  if (own) fs::remove_all(work, ec);
  return ok ? 0 : 1;
}
