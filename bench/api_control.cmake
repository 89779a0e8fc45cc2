# The data API's control paths under load on the server's own start-up:
# WebDAV GET and PROPFIND against the engine's extract and the files pages,
# and paced latency (runs engine_cli beside itself).
tarnel_bench(api_control SOURCES api_control_bench.cpp DEPS bootstrap ombrel_simple platform)
add_dependencies(api_control_bench engine_cli)
