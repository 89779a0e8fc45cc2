// Structured logging facade.
//
// A record is a level, a message and key/value attributes, `component`
// first by convention. Handlers turn records into lines (text in the style
// of Go's slog TextHandler, or one JSON object per line) and hand them to a
// sink; the rotating log file plugs in as a sink later. The process-wide
// default logger starts as a text handler on standard error at level info.
//
//   base::Log().Info("backup finished", {{"component", "backup"}, {"files", n}});
//   auto log = base::Log().With({{"component", "api"}});
//   log.Warn("slow request", {{"elapsed", elapsed}});
//
// Secrets never go into a record: wrap them in base::Redacted, which prints
// "[redacted]". Loggers and handlers are safe to use from many threads.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace base {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LogLevelName(LogLevel l);  // "DEBUG", "INFO", "WARN", "ERROR"
// Accepts "debug", "info", "warn"/"warning", "error" in any case.
Result<LogLevel> ParseLogLevel(std::string_view s);

// Prints "[redacted]" whatever it wraps.
struct Redacted {
  Redacted() = default;
  template <class T>
  explicit Redacted(const T&) {}
  std::string String() const { return "[redacted]"; }
};

struct LogAttr {
  LogAttr(std::string_view k, FmtArg v) : key(k), value(std::move(v)) {}
  std::string_view key;
  FmtArg value;
};

// An attribute that owns its key and value (for loggers made with With).
struct OwnedLogAttr {
  std::string key;
  FmtArg::Kind kind = FmtArg::Kind::String;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  static OwnedLogAttr From(const LogAttr& a);
  LogAttr View() const;
};

struct LogRecord {
  Time time;
  LogLevel level;
  std::string_view message;
  std::span<const OwnedLogAttr> preset;  // from Logger::With, first
  std::span<const LogAttr> attrs;
};

// The dynamic minimum level of a handler.
class LevelVar {
 public:
  explicit LevelVar(LogLevel l = LogLevel::Info) : v_(static_cast<int>(l)) {}
  LogLevel Get() const { return static_cast<LogLevel>(v_.load(std::memory_order_relaxed)); }
  void Set(LogLevel l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& r) = 0;
};

// Receives one formatted line, newline included.
using LogSink = std::function<void(std::string_view line)>;
LogSink StderrSink();

// slog-style text: time=... level=INFO msg="..." key=value ...
std::shared_ptr<LogHandler> NewTextHandler(LogSink sink, std::shared_ptr<LevelVar> level);
// One JSON object per line: {"time":...,"level":"INFO","msg":...,key:value}.
std::shared_ptr<LogHandler> NewJSONHandler(LogSink sink, std::shared_ptr<LevelVar> level);
// Sends each record to every handler that accepts its level.
std::shared_ptr<LogHandler> NewMultiHandler(std::vector<std::shared_ptr<LogHandler>> handlers);

// Formatting helpers, shared with handlers of other packages.
std::string FormatLogText(const LogRecord& r);
std::string FormatLogJSON(const LogRecord& r);

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> h) : h_(std::move(h)) {}

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Emit(LogLevel::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Emit(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Emit(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Emit(LogLevel::Error, msg, attrs);
  }
  void Emit(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const;
  void Emit(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
    Emit(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  bool Enabled(LogLevel level) const { return h_ && h_->Enabled(level); }
  // A logger that adds these attributes before every record's own.
  Logger With(std::initializer_list<LogAttr> attrs) const;
  const std::shared_ptr<LogHandler>& handler() const { return h_; }

 private:
  std::shared_ptr<LogHandler> h_;
  std::shared_ptr<const std::vector<OwnedLogAttr>> preset_;
};

// The process-wide default logger (a copy; cheap).
Logger Log();
void SetDefaultLogger(Logger l);

}  // namespace base
