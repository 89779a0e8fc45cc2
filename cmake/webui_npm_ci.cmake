cmake_minimum_required(VERSION 3.25)
# Script mode: installs <folder>/node_modules with `npm ci` unless the lock
# file is the one of the last successful install (its copy is kept inside
# node_modules, so every build folder shares one install and an unchanged
# lock costs nothing). Used for the web interface (web/) and the S3 server
# of the test fixtures (tests/fixtures/s3server/). Arguments: -DNPM=<npm>
# -DDIR=<folder with package.json and package-lock.json>.
set(_lock "${DIR}/package-lock.json")
set(_copy "${DIR}/node_modules/.tarnel-installed-lock.json")
if(EXISTS "${_copy}")
  file(SHA256 "${_lock}" _want)
  file(SHA256 "${_copy}" _have)
  if(_want STREQUAL _have)
    return()
  endif()
endif()
message(STATUS "npm ci in ${DIR}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${_rc}) in ${DIR}")
endif()
file(COPY_FILE "${_lock}" "${_copy}")
