# The file-history index against plain work on the same data: full build,
# update after one snapshot and a query from memory, over 100 snapshots of
# 100,000 files and 10 snapshots of 1,000,000 files.
tarnel_bench(file_history SOURCES file_history_bench.cpp DEPS infra_services infra_sqlite ombrel_simple)
