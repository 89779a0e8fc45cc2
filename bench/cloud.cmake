# The S3, SFTP and WebDAV backends against the fixtures' servers and each
# server's own client moving the same bytes (curl --aws-sigv4, sftp -b,
# curl -u): 256 x 4 MiB with 8 tasks and one 1 GiB object, with the peak
# resident size; the Dropbox, OneDrive and Google Drive backends the same
# way against their fakes and curl.
tarnel_bench(cloud SOURCES cloud_bench.cpp DEPS infra_cloud test_fixtures cloud_fakes_lib platform base)
