# Recovery of a local repository of 200 snapshots of 100,000 files against
# loading its manifests alone: peak resident size and elapsed time.
tarnel_bench(recovery SOURCES recovery_bench.cpp DEPS infra_services infra_sqlite platform ombrel_simple)
