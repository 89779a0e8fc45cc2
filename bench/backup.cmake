# The backup service against the engine pipeline alone: a no-change backup
# and a dry run of a 20,000-file tree.
tarnel_bench(backup_service SOURCES backup_service_bench.cpp DEPS infra_services infra_sqlite ombrel_simple)
