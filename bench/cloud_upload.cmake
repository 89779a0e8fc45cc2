# The upload of a finished backup to a cloud repository against the
# fixtures' S3 server: the whole pass as a ratio to its blob step alone.
tarnel_bench(cloud_upload SOURCES cloud_upload_bench.cpp
  DEPS infra_services infra_sqlite infra_cloudstore infra_cloud ombrel_simple test_fixtures platform base)
