// Forward declarations of the JSON document type, for headers that declare
// ToJson/FromJson functions without pulling in the whole JSON library.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base {
using Json = nlohmann::ordered_json;
class JsonWriter;
}  // namespace base
