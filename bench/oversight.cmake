# The oversight service's uncached overall check and its repair of missing
# blobs, each against the same reads and writes done directly.
tarnel_bench(oversight SOURCES oversight_bench.cpp
  DEPS infra_services infra_retention infra_sqlite ombrel_simple base)
