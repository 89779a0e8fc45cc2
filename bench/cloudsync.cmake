# The blob sync from a local repository to a cloud repository against the
# fixtures' S3 server: its time as a ratio to curl putting the same blobs,
# the indexed rerun, the peak resident size and the index load and save.
tarnel_bench(cloudsync SOURCES cloudsync_bench.cpp
  DEPS infra_cloudstore infra_cloud ombrel_simple test_fixtures platform base)
