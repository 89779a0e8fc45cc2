# The client's start-up against curl's (bench/cli_bench.sh), on the tarnel
# and tarnel-server programs of this build: scripts/bench runs cli_bench.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cli_bench
  CONTENT "#!/usr/bin/env bash\nexec bash \"${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.sh\" \"$<TARGET_FILE:tarnel>\" \"$<TARGET_FILE:tarnel-server>\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
