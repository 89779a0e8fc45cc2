# How soon a backup's snapshot is listed by the server after its engine run
# ends, on the server's own start-up.
tarnel_bench(snapshot_record SOURCES snapshot_record_bench.cpp DEPS bootstrap ombrel_simple)
