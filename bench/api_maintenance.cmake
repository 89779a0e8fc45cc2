# The maintenance routes of the data API on the server's own start-up: the
# deletion audit, the clean-up log, the notes summary and the pending syncs
# paced over HTTP against the same service calls made in-process.
tarnel_bench(api_maintenance SOURCES api_maintenance_bench.cpp DEPS bootstrap ombrel_simple infra_sqlite)
