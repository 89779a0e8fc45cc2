tarnel_bench(watch SOURCES watch_bench.cpp DEPS infra_services infra_sqlite)
