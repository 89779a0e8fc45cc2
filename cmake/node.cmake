# tarnel_find_node(): finds Node.js and npm for the build steps that run npm
# (the web interface, the S3 server of the test fixtures): the copy that
# scripts/install-deps put into .tools/ (where the system's is too old)
# first, then the PATH. Sets TARNEL_NODE and TARNEL_NPM (cache entries,
# false when missing), TARNEL_NODE_DIR (the folder of node),
# TARNEL_NODE_VERSION ("" without node) and TARNEL_NODE_ENV (a command
# prefix that runs its command with that node first on the PATH, since npm's
# scripts start "node" by name).
macro(tarnel_find_node)
  find_program(TARNEL_NODE node PATHS "${PROJECT_SOURCE_DIR}/.tools/node_modules/.bin" NO_DEFAULT_PATH)
  if(NOT TARNEL_NODE)
    find_program(TARNEL_NODE node)
  endif()
  get_filename_component(TARNEL_NODE_DIR "${TARNEL_NODE}" DIRECTORY)
  find_program(TARNEL_NPM npm PATHS "${TARNEL_NODE_DIR}" "${PROJECT_SOURCE_DIR}/.tools/node_modules/node/bin"
               NO_DEFAULT_PATH)
  if(NOT TARNEL_NPM)
    find_program(TARNEL_NPM npm)
  endif()
  set(TARNEL_NODE_VERSION "")
  if(TARNEL_NODE)
    execute_process(COMMAND "${TARNEL_NODE}" --version OUTPUT_VARIABLE TARNEL_NODE_VERSION
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tarnel_node_rc)
    string(REGEX REPLACE "^v" "" TARNEL_NODE_VERSION "${TARNEL_NODE_VERSION}")
  endif()
  set(TARNEL_NODE_ENV "${CMAKE_COMMAND}" -E env "PATH=${TARNEL_NODE_DIR}:$ENV{PATH}")
endmacro()
