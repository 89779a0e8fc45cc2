# Local garbage collection against plain work on the same files: the mark of
# 1,000,000 blobs against a readdir and stat walk, the deletion of 100,000
# orphans against an unlink loop, and the content verification with 8
# workers against one SHA-256 pass.
tarnel_bench(retention_gc SOURCES retention_gc_bench.cpp DEPS infra_retention infra_services_verification ombrel_simple base)
