tarnel_bench(staging SOURCES staging_bench.cpp DEPS infra_services infra_sqlite)
