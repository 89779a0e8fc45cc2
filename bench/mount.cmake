# Snapshot mounts: sequential reads and a large folder's first listing
# through a real FUSE slot against the snapshot file system in the process.
tarnel_bench(mount SOURCES mount_bench.cpp DEPS infra_services ombrel_simple platform)
