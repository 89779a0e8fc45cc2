tarnel_bench(services SOURCES services_bench.cpp DEPS infra_services infra_sqlite)
