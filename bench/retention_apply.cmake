# Applying retention to a large source against the same deletions done
# directly through the repository objects, and the plan alone.
tarnel_bench(retention_apply SOURCES retention_apply_bench.cpp
  DEPS infra_retention infra_sqlite infra_services_config ombrel_simple base)
