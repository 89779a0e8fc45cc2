# Restore and deep verification of the engine_cli corpus against the
# engine's backup of it (runs engine_cli corpus beside itself).
tarnel_bench(restore SOURCES restore_bench.cpp DEPS infra_services platform ombrel_simple)
add_dependencies(restore_bench engine_cli)
