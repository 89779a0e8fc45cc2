# The diagnosis context's collection for one source whose repositories hold
# many blobs, against the folder walk and manifest loads it stands on.
tarnel_bench(diagnose SOURCES diagnose_bench.cpp
  DEPS infra_services infra_retention infra_sqlite ombrel_simple base)
