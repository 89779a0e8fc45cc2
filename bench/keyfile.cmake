tarnel_bench(keyfile SOURCES keyfile_bench.cpp DEPS ombrel_simple)
