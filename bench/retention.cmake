# The retention service against plain work on the same data: the keep set of
# 100,000 snapshots, the removal of 100 local manifests from 10,000, and the
# bytes a batch of cloud removals writes into its GC directive.
tarnel_bench(retention SOURCES retention_bench.cpp DEPS infra_retention infra_sqlite ombrel_simple base)
