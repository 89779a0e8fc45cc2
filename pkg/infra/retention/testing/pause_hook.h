// The phase hook of the crash children: each phase boundary is said
// ("<prefix>phase <phase>") on standard output, flushed, so a test reading
// it knows where the child is; at the phase that GC_PAUSE_AT names the child
// says "<prefix>paused <phase>" and waits there until it is killed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/infra/retention/service.h"

namespace tarnel::retention::testing {

inline void SayLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline RetentionService::PhaseHook PauseAtHook(const std::string& prefix) {
  const char* at = std::getenv("GC_PAUSE_AT");
  const std::string stopAt = at != nullptr ? at : "";
  return [prefix, stopAt](const std::string&, const std::string& phase) {
    SayLine(prefix + "phase " + phase);
    if (phase != stopAt) return;
    SayLine(prefix + "paused " + phase);
    for (;;) ::pause();
  };
}

}  // namespace tarnel::retention::testing
