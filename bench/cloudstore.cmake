# The cloud repository store against the fixtures' S3 server: blob puts and
# gets through the store as a ratio to the raw backend, ListAliveHashes with
# alive indexes as a ratio to the manifest fallback, and the peak resident
# size.
tarnel_bench(cloudstore SOURCES cloudstore_bench.cpp
  DEPS infra_cloudstore infra_cloud ombrel_simple test_fixtures platform base)
