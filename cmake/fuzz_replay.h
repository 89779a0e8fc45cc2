// The fuzz targets that the test build's replay program knows: each target's
// entry point under a name of its own, in a table the build writes.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

// Ends with an entry whose name is null.
extern const FuzzTarget kFuzzTargets[];
