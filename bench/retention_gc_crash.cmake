# Local garbage collection killed with SIGKILL at seeded random moments and
# at every phase boundary, on a repository of 20,000 blobs (the crash test
# of the test build runs the same scenario on 1,000).
if(NOT TARGET retention_gc_child)  # the test build makes it in pkg/infra/retention
  add_executable(retention_gc_child ${PROJECT_SOURCE_DIR}/pkg/infra/retention/testing/gc_child.cpp)
  target_link_libraries(retention_gc_child PRIVATE infra_retention infra_services_config infra_sqlite)
endif()
tarnel_bench(retention_gc_crash SOURCES retention_gc_crash_bench.cpp
  DEPS infra_retention infra_services_config infra_sqlite ombrel_simple platform base)
add_dependencies(retention_gc_crash_bench retention_gc_child)
target_compile_definitions(retention_gc_crash_bench PRIVATE GC_CHILD_PATH="$<TARGET_FILE:retention_gc_child>")
