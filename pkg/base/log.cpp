// Text and JSON log handlers and the process-wide default logger.
#include "pkg/base/log.h"

#include <unistd.h>

#include <mutex>

#include "pkg/base/json.h"

namespace base {

// A value outside the four named levels, such as one cast from 2, falls out of the switch and is
// printed as INFO.
std::string_view LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

Result<LogLevel> ParseLogLevel(std::string_view s) {
  std::string l;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be where char is signed.
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "debug") return LogLevel::Debug;
  if (l == "info") return LogLevel::Info;
  if (l == "warn" || l == "warning") return LogLevel::Warn;
  if (l == "error") return LogLevel::Error;
  // The error quotes s as the caller wrote it, not the lowered copy. Empty input ends here too.
  return Error("unknown log level " + Quote(s));
}

// Copies key and text out of the views in a, so the result may outlive the expression that built
// it. All value slots are copied whatever the kind; View later reads just the one that kind
// selects.
OwnedLogAttr OwnedLogAttr::From(const LogAttr& a) {
  OwnedLogAttr o;
  o.key = std::string(a.key);
  o.kind = a.value.kind();
  o.i = a.value.i();
  o.u = a.value.u();
  o.f = a.value.f();
  o.b = a.value.b();
  o.s = std::string(a.value.s());
  return o;
}

// The returned attribute refers to this object's key and s, so it must not outlive it. Duration
// and Rune have no slot of their own and are rebuilt from i. Kinds without a case, such as Error
// and Bytes, come back as plain text from s.
LogAttr OwnedLogAttr::View() const {
  using K = FmtArg::Kind;
  switch (kind) {
    case K::Int: return LogAttr(key, FmtArg(i));
    case K::Uint: return LogAttr(key, FmtArg(u));
    case K::Float: return LogAttr(key, FmtArg(f));
    case K::Bool: return LogAttr(key, FmtArg(b));
    case K::Duration: return LogAttr(key, FmtArg(Duration(i)));
    case K::Rune: return LogAttr(key, FmtArg(static_cast<char32_t>(i)));
    default: return LogAttr(key, FmtArg(std::string_view(s)));
  }
}

namespace {

// slog quotes a text value when it is empty or holds a space, '=', '"', or
// anything that is not printable.
bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing after the '=', as in key= followed by the
  // next pair.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = DecodeRune(s, i, &sz);
    // U+FFFD with size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text takes
    // three bytes, so it is judged by IsPrintRune alone.
    if ((r == 0xFFFD && sz == 1) || !IsPrintRune(r)) return true;
    i += sz;
  }
  return false;
}

std::string TextValue(const FmtArg& v) {
  using K = FmtArg::Kind;
  std::string s;
  switch (v.kind()) {
    case K::Float: s = FormatFloatG(v.f()); break;
    default: s = Format("%v", v); break;
  }
  // Only these kinds can carry free text, so only they go through the quoting check: "/a b" gets
  // quotes, while 1.5s or true is written as formatted.
  if (v.kind() == K::String || v.kind() == K::Error || v.kind() == K::Bytes || v.kind() == K::Rune) {
    return NeedsQuoting(s) ? Quote(s) : s;
  }
  return s;
}

// Numbers and booleans keep their JSON type, so 12 is written as 12 and not "12". A duration of
// 1.5s becomes 1500000000, and kinds without a case become text.
Json JsonValue(const FmtArg& v) {
  using K = FmtArg::Kind;
  switch (v.kind()) {
    case K::Int: return v.i();
    case K::Uint: return v.u();
    case K::Float: return v.f();
    case K::Bool: return v.b();
    case K::Duration: return v.i();  // nanoseconds, as slog writes them
    default: return Format("%v", v);
  }
}

template <class F>
void ForEachAttr(const LogRecord& r, F&& f) {
  // Preset attributes come first, which keeps those added by With ahead of the record's own in
  // both formats. The view is a temporary, so f must use it during the call.
  for (const auto& p : r.preset) f(p.View());
  for (const auto& a : r.attrs) f(a);
}

// Holds no lock around the sink, so a sink used from several threads has to do its own locking.
// The level is shared with whoever created the handler and is read on each check, so a change
// applies to the next record.
class TextHandler : public LogHandler {
 public:
  TextHandler(LogSink sink, std::shared_ptr<LevelVar> level) : sink_(std::move(sink)), level_(std::move(level)) {}
  bool Enabled(LogLevel l) const override { return static_cast<int>(l) >= static_cast<int>(level_->Get()); }
  void Handle(const LogRecord& r) override { sink_(FormatLogText(r)); }

 private:
  LogSink sink_;
  std::shared_ptr<LevelVar> level_;
};

class JSONHandler : public LogHandler {
 public:
  JSONHandler(LogSink sink, std::shared_ptr<LevelVar> level) : sink_(std::move(sink)), level_(std::move(level)) {}
  bool Enabled(LogLevel l) const override { return static_cast<int>(l) >= static_cast<int>(level_->Get()); }
  void Handle(const LogRecord& r) override { sink_(FormatLogJSON(r)); }

 private:
  LogSink sink_;
  std::shared_ptr<LevelVar> level_;
};

class MultiHandler : public LogHandler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<LogHandler>> hs) : hs_(std::move(hs)) {}
  // True as soon as one handler wants the level, so Logger::Emit builds the record. With an empty
  // list it is false and everything is dropped.
  bool Enabled(LogLevel l) const override {
    for (const auto& h : hs_)
      if (h->Enabled(l)) return true;
    return false;
  }
  void Handle(const LogRecord& r) override {
    // The level is checked again per handler, because the record may have passed Enabled on
    // account of another one. An Info record accepted by a text handler must not reach a JSON
    // handler set to Error.
    for (const auto& h : hs_)
      if (h->Enabled(r.level)) h->Handle(r);
  }

 private:
  std::vector<std::shared_ptr<LogHandler>> hs_;
};

// Guards both the pointer g_default and the Logger it points to, which Log copies and
// SetDefaultLogger overwrites in place.
std::mutex g_default_mu;
Logger* g_default = nullptr;

}  // namespace

std::string FormatLogText(const LogRecord& r) {
  // The layout gives milliseconds and the zone: 678000000 ns prints as .678, UTC as Z and one hour
  // east as +01:00.
  std::string line = "time=" + r.time.Format("2006-01-02T15:04:05.000Z07:00");
  line += " level=";
  line += LogLevelName(r.level);
  line += " msg=";
  line += NeedsQuoting(r.message) ? Quote(r.message) : std::string(r.message);
  ForEachAttr(r, [&](const LogAttr& a) {
    line.push_back(' ');
    // Keys follow the same quoting rule as values, so a key with a space or '=' cannot be mistaken
    // for two fields.
    line += NeedsQuoting(a.key) ? Quote(a.key) : std::string(a.key);
    line.push_back('=');
    line += TextValue(a.value);
  });
  line.push_back('\n');
  return line;
}

std::string FormatLogJSON(const LogRecord& r) {
  Json j = Json::object();
  j["time"] = r.time.Format("2006-01-02T15:04:05.000Z07:00");
  j["level"] = std::string(LogLevelName(r.level));
  j["msg"] = std::string(r.message);
  ForEachAttr(r, [&](const LogAttr& a) { j[std::string(a.key)] = JsonValue(a.value); });
  std::string line = JsonEncode(j);
  line.push_back('\n');
  return line;
}

LogSink StderrSink() {
  return [](std::string_view line) {
    // The static mutex is shared by all sinks returned from here, so lines from different handlers
    // do not mix even when a line takes several writes.
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    size_t off = 0;
    while (off < line.size()) {
      // write may accept only part of the line, so off moves on by n and the loop sends the rest.
      // On an error or a zero result the remainder of the line is dropped, since logging has
      // nowhere to report it.
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  };
}

std::shared_ptr<LogHandler> NewTextHandler(LogSink sink, std::shared_ptr<LevelVar> level) {
  // A null level is replaced by a new LevelVar, which starts at Info, so the handler can read
  // level_ without a null check.
  return std::make_shared<TextHandler>(std::move(sink), level ? std::move(level) : std::make_shared<LevelVar>());
}

std::shared_ptr<LogHandler> NewJSONHandler(LogSink sink, std::shared_ptr<LevelVar> level) {
  return std::make_shared<JSONHandler>(std::move(sink), level ? std::move(level) : std::make_shared<LevelVar>());
}

std::shared_ptr<LogHandler> NewMultiHandler(std::vector<std::shared_ptr<LogHandler>> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

void Logger::Emit(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const {
  // Checked before the clock is read or a record built, so a disabled level costs little. A logger
  // without a handler drops everything.
  if (!h_ || !h_->Enabled(level)) return;
  // The record only borrows msg, attrs and the preset list. They are valid until Handle returns,
  // so a handler that defers its work must copy them.
  LogRecord r{Now(), level, msg, {}, attrs};
  if (preset_) r.preset = std::span<const OwnedLogAttr>(preset_->data(), preset_->size());
  h_->Handle(r);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger l(h_);
  auto v = std::make_shared<std::vector<OwnedLogAttr>>();
  // Copies the parent's list rather than appending to it, because other copies of the parent
  // logger share that vector. Chained calls to With therefore add up, older attributes first.
  if (preset_) *v = *preset_;
  for (const auto& a : attrs) v->push_back(OwnedLogAttr::From(a));
  l.preset_ = std::move(v);
  return l;
}

Logger Log() {
  std::lock_guard<std::mutex> lk(g_default_mu);
  // Created on first use, so logging works before any setup. A logger installed earlier by
  // SetDefaultLogger is kept.
  if (!g_default) g_default = new Logger(NewTextHandler(StderrSink(), std::make_shared<LevelVar>(LogLevel::Info)));
  // The copy is made under the lock and holds its own reference to the handler, so it keeps
  // working after the default is replaced.
  return *g_default;
}

void SetDefaultLogger(Logger l) {
  std::lock_guard<std::mutex> lk(g_default_mu);
  if (!g_default) {
    g_default = new Logger(std::move(l));
  } else {
    *g_default = std::move(l);
  }
}

}  // namespace base
