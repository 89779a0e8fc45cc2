# The manifest reader against plain work on the same data: browse, paging,
# search, change lists and the cache's byte estimate over synthetic
# manifests of 100,000 and 1,000,000 files.
tarnel_bench(manifest_read SOURCES manifest_read_bench.cpp DEPS infra_services infra_sqlite ombrel_simple platform)
