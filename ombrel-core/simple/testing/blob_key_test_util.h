// Blob keys for the blob store tests.
#pragma once

#include <string>

namespace ombrel::simple {

// A well-formed 64-character blob key: `shard` followed by `c` repeated, so
// a test picks the shard folder a key lands in.
inline std::string KeyOf(char c, const std::string& shard = "") { return shard + std::string(64 - shard.size(), c); }

}  // namespace ombrel::simple
