// Helpers shared by the commands.
#include "pkg/cli/commands.h"

#include "pkg/base/json.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {

std::unique_ptr<Command> apiCommand(const std::string& use, const std::string& shortHelp, APIRun run,
                                    const std::string& longHelp) {
  auto cmd = std::make_unique<Command>(use, shortHelp, longHelp);
  // The client is built when the command runs, not when it is constructed. If that fails, BASE_TRY
  // returns the error and `run` is not called.
  cmd->SetRun([run = std::move(run)](Command& c, const Args& args) -> base::Status {
    APIClient client = BASE_TRY(getAPIClient(c));
    return run(c, client, args);
  });
  return cmd;
}

const base::Json* member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  // Points into `obj`, so the result is valid only while that object lives and is not changed.
  return it == obj.end() ? nullptr : &*it;
}

bool present(const base::Json& obj, std::string_view key) {
  const base::Json* v = member(obj, key);
  return v != nullptr && !v->is_null();
}

std::string textOf(const base::Json& obj, std::string_view key) {
  const base::Json* v = member(obj, key);
  // A number or boolean gives "" here, not its text; valueOf formats such members.
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool isTrue(const base::Json& obj, std::string_view key) {
  const base::Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string valueOf(const base::Json& obj, std::string_view key) { return formatValue(member(obj, key)); }
double numberOf(const base::Json& obj, std::string_view key) { return toFloat64(member(obj, key)); }
int64_t wholeOf(const base::Json& obj, std::string_view key) { return toInt64(member(obj, key)); }

base::Result<base::Json> fetchBackupProgressList(APIClient& c, int64_t source) {
  std::string path = "/backup/progress";
  // A source of 0 or less asks without the filter.
  if (source > 0) path = base::Format("%s?source_id=%d", path, source);
  base::Json v = BASE_TRY(c.getAny(path));
  base::Json list = base::Json::array();
  if (v.is_object()) {
    list.push_back(std::move(v));
  } else if (v.is_array()) {
    for (auto& e : v) {
      // Skips array entries that are not objects, so callers can read members from each entry they
      // get.
      if (e.is_object()) list.push_back(std::move(e));
    }
  }
  return list;
}

base::Result<base::Json> fetchBackupProgress(APIClient& c, int64_t source) {
  base::Json list = BASE_TRY(fetchBackupProgressList(c, source));
  if (list.empty()) return base::Json{{"status", ""}};
  return list[0];
}

}  // namespace tarnel::cli
