# Searches of a 1,000,000-file snapshot and the server's memory after a
# backup and a burst of searches, on the server's own start-up.
tarnel_bench(scale_server SOURCES scale_server_bench.cpp DEPS bootstrap ombrel_simple)
