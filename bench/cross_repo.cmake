# A replication run of the cross-repository guard over three local
# repositories of one source against copying the same files with a plain
# read/write loop, and the copies a second run rewrites.
tarnel_bench(cross_repo SOURCES cross_repo_bench.cpp DEPS infra_services infra_sqlite ombrel_simple)
