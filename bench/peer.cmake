# The upload of blobs to a repository on a peer against a second real
# tarnel-server on loopback, as a ratio to the local blob store.
tarnel_bench(peer SOURCES peer_bench.cpp
  DEPS infra_peer_backend infra_sqlite domain_peer ombrel_simple test_fixtures platform base)
add_dependencies(peer_bench tarnel-server)
target_compile_definitions(peer_bench PRIVATE TARNEL_SERVER_PATH="$<TARGET_FILE:tarnel-server>")
