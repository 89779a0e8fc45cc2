tarnel_bench(api_server SOURCES api_server_bench.cpp DEPS api api_certs)
