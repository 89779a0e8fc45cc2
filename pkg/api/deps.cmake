# Link dependencies of the API server library, and its loopback tests.
find_package(OpenSSL REQUIRED)
target_link_libraries(api PUBLIC
  domain_config domain_source domain_snapshot domain_repository domain_sync
  domain_session domain_peer domain_event domain_vault domain_schedule domain_staging domain_restore
  domain_recovery domain_retention domain_patrol domain_crossrepo domain_oversight domain_auth
  infra_cloud infra_sqlite infra_logutil infra_updatecheck infra_rotatinglog infra_fsutil
  OpenSSL::SSL OpenSSL::Crypto)
include(${CMAKE_CURRENT_SOURCE_DIR}/webui_embed.cmake)

# Tests that start a real server on 127.0.0.1 (*_integration_test.cpp) get
# an executable of their own with the integration label.
set(api_integration_tests ${api_tests})
list(FILTER api_integration_tests INCLUDE REGEX "_integration_test\\.cpp$")
list(FILTER api_tests EXCLUDE REGEX "_integration_test\\.cpp$")
if(api_integration_tests)
  tarnel_test(api SUFFIX integration LABEL integration SOURCES ${api_integration_tests} DEPS infra_certs ombrel_simple)
  # The read paths' end-to-end test runs the server's own start-up (no
  # test targets in the bench, run and fuzz builds).
  if(TARGET api_integration_test)
    target_link_libraries(api_integration_test PRIVATE bootstrap)
    # The peer tests pair with a second real server.
    add_dependencies(api_integration_test tarnel-server)
    target_compile_definitions(api_integration_test PRIVATE TARNEL_SERVER_PATH="$<TARGET_FILE:tarnel-server>")
  endif()
endif()

# The program version (health, update check) and the byte-rate limiters
# that the settings endpoints update.
target_link_libraries(api PRIVATE api_zipstream api_thumbnail api_webdav infra_services infra_machinekey infra_bcrypt platform ombrel_ratelimit integration)

# The feedback tracker: its REST API base address and the receiving
# repository ("owner/name"; empty switches feedback off), deployment values
# that the environment variables of the same names override.
set(TARNEL_FEEDBACK_API_URL "https://api.github.com" CACHE STRING "REST API base address of the feedback tracker")
set(TARNEL_FEEDBACK_REPO "" CACHE STRING "Repository (owner/name) that receives feedback reports")
target_link_libraries(api PRIVATE infra_cloudstore infra_httpclient)
target_compile_definitions(api PRIVATE TARNEL_FEEDBACK_API_URL="${TARNEL_FEEDBACK_API_URL}"
                                       TARNEL_FEEDBACK_REPO="${TARNEL_FEEDBACK_REPO}")
