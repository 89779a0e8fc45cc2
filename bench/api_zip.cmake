# The whole-snapshot ZIP of many small files on the server's own start-up:
# time to its first byte and its rate against download-file of the same
# bytes as one file.
tarnel_bench(api_zip SOURCES api_zip_bench.cpp DEPS bootstrap ombrel_simple)
