# Link dependencies of the API server library, and its loopback tests.
find_package(OpenSSL REQUIRED)
target_link_libraries(api PUBLIC
  domain_config domain_source domain_snapshot domain_repository domain_sync
  domain_session domain_peer domain_event domain_vault domain_schedule domain_staging domain_restore
  domain_recovery domain_retention domain_patrol domain_crossrepo domain_oversight domain_auth
  domain_safety domain_plugin domain_mount domain_database domain_ai
  infra_cloud infra_sqlite infra_logutil infra_updatecheck infra_rotatinglog infra_fsutil
  OpenSSL::SSL OpenSSL::Crypto)
include(${CMAKE_CURRENT_SOURCE_DIR}/webui_embed.cmake)

# Tests that start a real server on 127.0.0.1 (*_integration_test.cpp) get
# an executable of their own with the integration label.
set(api_integration_tests ${api_tests})
list(FILTER api_integration_tests INCLUDE REGEX "_integration_test\\.cpp$")
list(FILTER api_tests EXCLUDE REGEX "_integration_test\\.cpp$")
# The Notion mounts' end-to-end tests serve a workspace of their own from a
# fake Notion, and the Notion hosts are settings read once per process: they
# get a program of their own beside the Notion viewer's tests.
set(api_notionmount_tests ${api_integration_tests})
list(FILTER api_notionmount_tests INCLUDE REGEX "/notion_mount_integration_test\\.cpp$")
list(FILTER api_integration_tests EXCLUDE REGEX "/notion_mount_integration_test\\.cpp$")
if(api_integration_tests)
  tarnel_test(api SUFFIX integration LABEL integration SOURCES ${api_integration_tests} DEPS infra_certs ombrel_simple
              SUITE_COSTS PeerBackupDoneWhen 140 NotionViewerDoneWhen 45 ReadPathsE2E 30 BackendContract/peer 25
                          FeedbackAPI 20)
  # The read paths' end-to-end test runs the server's own start-up (no
  # test targets in the bench, run and fuzz builds).
  if(TARGET api_integration_test)
    target_link_libraries(api_integration_test PRIVATE bootstrap infra_peer infra_peer_backend)
    # The peer tests pair with a second real server.
    add_dependencies(api_integration_test tarnel-server)
    target_compile_definitions(api_integration_test PRIVATE TARNEL_SERVER_PATH="$<TARGET_FILE:tarnel-server>")
  endif()
endif()
if(api_notionmount_tests)
  tarnel_test(api SUFFIX notionmount_integration LABEL integration SOURCES ${api_notionmount_tests}
    DEPS infra_certs ombrel_simple)
  if(TARGET api_notionmount_integration_test)
    target_link_libraries(api_notionmount_integration_test PRIVATE bootstrap notion_fake_lib)
    add_dependencies(api_notionmount_integration_test tarnel-server)
    target_compile_definitions(api_notionmount_integration_test PRIVATE
      TARNEL_SERVER_PATH="$<TARGET_FILE:tarnel-server>")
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

# The emergency kit's download page and support contacts: deployment values
# (empty leaves their place on the page out).
set(TARNEL_KIT_DOWNLOAD_URL "" CACHE STRING "Download page shown in the emergency kit")
set(TARNEL_SUPPORT_EMAIL "" CACHE STRING "Support e-mail address shown in the emergency kit")
set(TARNEL_SUPPORT_URL "" CACHE STRING "Support web address shown in the emergency kit")
target_compile_definitions(api PRIVATE TARNEL_KIT_DOWNLOAD_URL="${TARNEL_KIT_DOWNLOAD_URL}"
                                       TARNEL_SUPPORT_EMAIL="${TARNEL_SUPPORT_EMAIL}"
                                       TARNEL_SUPPORT_URL="${TARNEL_SUPPORT_URL}")

# The instruction document of the AI routes, compiled into the program.
set(_skill_md "${CMAKE_CURRENT_SOURCE_DIR}/ai/skill_diagnose_and_repair.md")
set(_skill_cpp "${CMAKE_CURRENT_BINARY_DIR}/skill_embedded.cpp")
add_custom_command(
  OUTPUT "${_skill_cpp}"
  COMMAND "${CMAKE_COMMAND}" -DIN=${_skill_md} -DOUT=${_skill_cpp} -P "${CMAKE_CURRENT_SOURCE_DIR}/ai/skill_embed.cmake"
  DEPENDS "${_skill_md}" "${CMAKE_CURRENT_SOURCE_DIR}/ai/skill_embed.cmake"
  COMMENT "Embedding the AI instruction document"
  VERBATIM)
target_sources(api PRIVATE "${_skill_cpp}")

# The maintenance scheduler's status (the administration family).
target_link_libraries(api PRIVATE app)

# The Notion viewer family: the Notion sync's records and rendering, the
# page renderer, and ICU's root collator for the page tree.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NOTION_ICU REQUIRED IMPORTED_TARGET GLOBAL icu-i18n icu-uc)
target_link_libraries(api PRIVATE domain_notion infra_datasync api_notionrender PkgConfig::NOTION_ICU)
# The Notion viewer's end-to-end tests sync from the fake Notion.
if(TARGET api_integration_test)
  target_link_libraries(api_integration_test PRIVATE notion_fake_lib)
endif()
