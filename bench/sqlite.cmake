tarnel_bench(sqlite SOURCES sqlite_bench.cpp DEPS infra_sqlite)
