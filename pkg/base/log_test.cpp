/*
 * Checks the two line formats against exact expected text, then the way loggers, levels and
 * handlers work together. The format tests build a LogRecord by hand with a fixed time, so the
 * output does not depend on the clock. The logger tests go through Logger and collect lines in a
 * Capture instead of writing to standard error.
 */
#include "pkg/base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pkg/base/json.h"

namespace base {
namespace {

// Collects the lines a handler emits. The sink holds a pointer to this object, so the Capture must
// outlive each logger that can still write to it.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(LogFormatTest, TextLineLikeSlog) {
  Time t = Time::Date(2026, 1, 2, 3, 4, 5, 678000000);
  Error err("open db: disk full");
  LogAttr attrs[] = {{"component", "api"},
                     {"n", 5},
                     {"error", err},
                     {"elapsed", std::chrono::milliseconds(1500)},
                     {"ok", true},
                     {"empty", ""},
                     {"path", "/a b"},
                     {"ratio", 0.25},
                     {"secret", Redacted(std::string("hunter2"))}};
  LogRecord r{t, LogLevel::Warn, "request failed", {}, attrs};
  EXPECT_EQ(FormatLogText(r),
            "time=2026-01-02T03:04:05.678Z level=WARN msg=\"request failed\" component=api n=5 "
            "error=\"open db: disk full\" elapsed=1.5s ok=true empty=\"\" path=\"/a b\" ratio=0.25 "
            "secret=[redacted]\n");
}

TEST(LogFormatTest, JsonLineKeepsTypes) {
  // The last argument is the zone offset in seconds: 3600 appears as +01:00 in the expected line.
  Time t = Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600);
  LogAttr attrs[] = {{"component", "backup"}, {"files", 12}, {"done", false}, {"msg_html", "<x>"}};
  LogRecord r{t, LogLevel::Info, "finished", {}, attrs};
  std::string line = FormatLogJSON(r);
  EXPECT_EQ(line,
            "{\"time\":\"2026-01-02T03:04:05.000+01:00\",\"level\":\"INFO\",\"msg\":\"finished\","
            "\"component\":\"backup\",\"files\":12,\"done\":false,\"msg_html\":\"\\u003cx\\u003e\"}\n");
  EXPECT_TRUE(JsonParse(line).ok());
}

TEST(LoggerTest, LevelsPresetsAndMultipleHandlers) {
  Capture text, json;
  // The test keeps this pointer so that it can change the text handler's level later. The JSON
  // handler has a separate one fixed at Error.
  auto level = std::make_shared<LevelVar>(LogLevel::Info);
  Logger l(NewMultiHandler(
      {NewTextHandler(text.sink(), level), NewJSONHandler(json.sink(), std::make_shared<LevelVar>(LogLevel::Error))}));
  Logger api = l.With({{"component", "api"}});
  api.Debug("hidden");
  api.Info("shown", {{"k", "v"}});
  api.Error("bad", {{"code", 500}});
  // Debug is below the text handler's Info level, so only "shown" and "bad" arrive.
  ASSERT_EQ(text.lines.size(), 2u);
  EXPECT_NE(text.lines[0].find("msg=shown component=api k=v"), std::string::npos) << text.lines[0];
  ASSERT_EQ(json.lines.size(), 1u);
  EXPECT_NE(json.lines[0].find("\"component\":\"api\",\"code\":500"), std::string::npos);
  // Takes effect on api although that logger was made earlier, because the handler reads the
  // shared LevelVar on each call.
  level->Set(LogLevel::Debug);
  api.Debug("now shown");
  EXPECT_EQ(text.lines.size(), 3u);
  // One accepting handler is enough: the JSON handler still stands at Error.
  EXPECT_TRUE(api.Enabled(LogLevel::Debug));
}

TEST(LoggerTest, DefaultLoggerCanBeReplaced) {
  Capture c;
  Logger saved = Log();
  SetDefaultLogger(Logger(NewTextHandler(c.sink(), nullptr)));
  Log().Info("to capture");
  // The old logger is put back before the assertions, since a failed ASSERT returns at once and
  // would leave the default logger writing to the destroyed Capture.
  SetDefaultLogger(saved);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find("msg=\"to capture\""), std::string::npos);
}

TEST(LogLevelTest, Parse) {
  EXPECT_EQ(*ParseLogLevel("DEBUG"), LogLevel::Debug);
  EXPECT_EQ(*ParseLogLevel("warning"), LogLevel::Warn);
  EXPECT_FALSE(ParseLogLevel("loud").ok());
}

}  // namespace
}  // namespace base
