# Builds the web interface (web/, a Vite project) and compiles its files into
# the api library, so that the program serves the real interface on a fresh
# checkout. At build time:
#   1. `npm ci` runs when web/package-lock.json differs from the one of the
#      last install (cmake/webui_npm_ci.cmake keeps a copy in node_modules);
#   2. `npm run build` runs when a file of web/ changed, into
#      <build>/webui/dist (each build folder has its own output);
#   3. cmake/webui_embed_gen.cmake writes webui_embedded.cpp from that output
#      (only when a byte changed, so nothing else recompiles).
# With -DTARNEL_WEBUI=OFF nothing is built or embedded: the program serves
# web/dist from disk when one exists, else the fixed page.
option(TARNEL_WEBUI "Build the web interface with npm and embed it into the program" ON)

set(_web "${PROJECT_SOURCE_DIR}/web")
if(NOT TARNEL_WEBUI OR NOT EXISTS "${_web}/package.json")
  target_compile_definitions(api PRIVATE TARNEL_NO_EMBEDDED_WEBUI)
  return()
endif()

include("${PROJECT_SOURCE_DIR}/cmake/node.cmake")
tarnel_find_node()
set(_node_version "${TARNEL_NODE_VERSION}")
if(NOT TARNEL_NODE OR NOT TARNEL_NPM OR _node_version VERSION_LESS "20.19")
  message(FATAL_ERROR
    "The web interface needs Node.js 20.19 or newer and npm (found node '${TARNEL_NODE}' "
    "version '${_node_version}', npm '${TARNEL_NPM}'). Run scripts/install-deps, or configure with "
    "-DTARNEL_WEBUI=OFF to build the program without the web interface.")
endif()
message(STATUS "Web interface: node ${_node_version} (${TARNEL_NODE})")

set(_wbin "${CMAKE_BINARY_DIR}/webui")
set(_dist "${_wbin}/dist")

add_custom_command(
  OUTPUT "${_wbin}/npm-ci.stamp"
  COMMAND ${TARNEL_NODE_ENV} "${CMAKE_COMMAND}" -DNPM=${TARNEL_NPM} -DDIR=${_web}
          -P "${PROJECT_SOURCE_DIR}/cmake/webui_npm_ci.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_wbin}/npm-ci.stamp"
  DEPENDS "${_web}/package-lock.json" "${_web}/package.json" "${PROJECT_SOURCE_DIR}/cmake/webui_npm_ci.cmake"
  COMMENT "Web interface: npm ci (when the lock file changed)"
  VERBATIM)

file(GLOB_RECURSE _websrc CONFIGURE_DEPENDS "${_web}/src/*" "${_web}/public/*")
set(_webcfg "${_web}/index.html" "${_web}/vite.config.ts" "${_web}/tsconfig.json")
add_custom_command(
  OUTPUT "${_wbin}/dist.stamp"
  COMMAND ${TARNEL_NODE_ENV} "${TARNEL_NPM}" run --silent build -- --outDir "${_dist}" --emptyOutDir --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${_wbin}/dist.stamp"
  WORKING_DIRECTORY "${_web}"
  DEPENDS "${_wbin}/npm-ci.stamp" ${_websrc} ${_webcfg}
  COMMENT "Web interface: npm run build"
  VERBATIM)

set(_out "${CMAKE_CURRENT_BINARY_DIR}/webui_embedded.cpp")
add_custom_command(
  OUTPUT "${_out}"
  COMMAND "${CMAKE_COMMAND}" -DDIST=${_dist} -DOUT=${_out} -P "${PROJECT_SOURCE_DIR}/cmake/webui_embed_gen.cmake"
  DEPENDS "${_wbin}/dist.stamp" "${PROJECT_SOURCE_DIR}/cmake/webui_embed_gen.cmake"
  COMMENT "Web interface: embedding the built files"
  VERBATIM)
target_sources(api PRIVATE "${_out}")

# The client logic's unit tests (Vitest) and the end-to-end run in Chromium
# against a real server from this build.
if(TARNEL_BUILD_TESTS)
  add_test(NAME webui_unit
           COMMAND ${TARNEL_NODE_ENV} "${TARNEL_NODE}" "${_web}/node_modules/vitest/vitest.mjs" run --reporter=dot
           WORKING_DIRECTORY "${_web}")
  set_tests_properties(webui_unit PROPERTIES LABELS "unit;webui" TIMEOUT 300)
  if(EXISTS "${PROJECT_SOURCE_DIR}/cmd/tarnel-server/CMakeLists.txt")
    # The road over the cloud storage servers runs on its own, with the
    # fixture program that starts them; every other road in webui_e2e.
    file(GLOB _e2e_roads CONFIGURE_DEPENDS "${_web}/e2e/*.test.mjs")
    list(FILTER _e2e_roads EXCLUDE REGEX "/cloud-road\\.test\\.mjs$")
    add_test(NAME webui_e2e
             COMMAND ${TARNEL_NODE_ENV} "TARNEL_SERVER_BIN=$<TARGET_FILE:tarnel-server>"
                     "TARNEL_WEBUI_ARTIFACTS=${CMAKE_BINARY_DIR}/webui-artifacts"
                     "${TARNEL_NODE}" --test --test-reporter=spec ${_e2e_roads}
             WORKING_DIRECTORY "${_web}")
    set_tests_properties(webui_e2e PROPERTIES LABELS "integration;webui" TIMEOUT 600 COST 80 RUN_SERIAL FALSE)
    if(TARGET cloud_servers OR EXISTS "${PROJECT_SOURCE_DIR}/tests/fixtures/cloud_servers_main.cpp")
      add_test(NAME webui_e2e_cloud
               COMMAND ${TARNEL_NODE_ENV} "TARNEL_SERVER_BIN=$<TARGET_FILE:tarnel-server>"
                       "TARNEL_CLOUD_SERVERS_BIN=$<TARGET_FILE:cloud_servers>"
                       "TARNEL_WEBUI_ARTIFACTS=${CMAKE_BINARY_DIR}/webui-artifacts"
                       "${TARNEL_NODE}" --test --test-reporter=spec "${_web}/e2e/cloud-road.test.mjs"
               WORKING_DIRECTORY "${_web}")
      set_tests_properties(webui_e2e_cloud PROPERTIES LABELS "integration;webui" TIMEOUT 600 COST 80 RUN_SERIAL FALSE)
    endif()
  endif()
endif()
