# The data API's read paths under load on the server's own start-up, and
# download and ZIP rates against the engine's extract (runs engine_cli
# beside itself).
tarnel_bench(api_read SOURCES api_read_bench.cpp DEPS bootstrap ombrel_simple)
add_dependencies(api_read_bench engine_cli)
