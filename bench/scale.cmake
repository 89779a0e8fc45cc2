# Memory of the engine's backup and no-change rerun on trees of many small
# files (generated under the temporary folder).
tarnel_bench(scale SOURCES scale_bench.cpp DEPS ombrel_simple platform)
