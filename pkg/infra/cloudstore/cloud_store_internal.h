// Small text helpers shared by the files of the cloud blob store.
#pragma once

#include <string_view>

namespace tarnel::cloudstore::internal {

inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace tarnel::cloudstore::internal
