tarnel_bench(api_server SOURCES api_server_bench.cpp DEPS api infra_certs)
