# Reading a 1 GiB chunked file through a snapshot file-system handle against
# the blob decoder alone, and the handle's resident memory.
tarnel_bench(snapshot_fs SOURCES snapshot_fs_bench.cpp DEPS infra_services ombrel_simple)
