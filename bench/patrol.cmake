# The patrol's newest-manifest blob check of a 200,000-file source (400,000
# chunk references) against a plain lstat loop over the same blob paths.
tarnel_bench(patrol SOURCES patrol_bench.cpp DEPS infra_services_safety ombrel_simple base)
