# The S3 backend against the fixtures' S3 server and curl --aws-sigv4 moving
# the same bytes: 256 x 4 MiB with 8 tasks and one 1 GiB object, with the
# peak resident size.
tarnel_bench(cloud SOURCES cloud_bench.cpp DEPS infra_cloud test_fixtures platform base)
