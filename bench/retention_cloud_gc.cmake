# The cloud collections on the in-memory fake backend: a full collection of
# 1,000,000 listed blobs against the store's listing and the download of the
# same alive files, and the backend requests per orphan of a fast
# collection.
tarnel_bench(retention_cloud_gc SOURCES retention_cloud_gc_bench.cpp
  DEPS infra_retention infra_cloudstore infra_sqlite ombrel_simple base)
