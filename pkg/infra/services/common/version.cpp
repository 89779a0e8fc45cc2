/*
 * Keeps one version string for the whole process behind a mutex; readers get their own copy, so a
 * later set does not change text already handed out.
 */
#include "pkg/infra/services/common/version.h"

#include <mutex>

#ifndef TARNEL_VERSION
#define TARNEL_VERSION "0.0.0"
#endif

namespace tarnel::services {

namespace {
std::mutex mu;
std::string& current() {
  static std::string v = TARNEL_VERSION;
  return v;
}
}  // namespace

std::string programVersion() {
  std::lock_guard<std::mutex> lk(mu);
  return current();
}

void setProgramVersion(std::string version) {
  std::lock_guard<std::mutex> lk(mu);
  current() = std::move(version);
}

}  // namespace tarnel::services
