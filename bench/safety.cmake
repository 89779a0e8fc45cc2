# The anomaly guard's check of a 1,000,000-file source against loading its
# two manifests, and the indexer's pass over 1,000 hand-off files against
# writing their records straight through the snapshot store.
tarnel_bench(anomaly SOURCES anomaly_bench.cpp DEPS infra_services infra_sqlite ombrel_simple)
