# Link dependencies of the API server library.
find_library(TARNEL_LIBCRYPT crypt REQUIRED)
target_link_libraries(api PUBLIC
  domain_config domain_source domain_snapshot domain_repository domain_sync
  domain_session domain_peer domain_event domain_vault
  infra_sqlite infra_logutil infra_updatecheck infra_rotatinglog
  PRIVATE ${TARNEL_LIBCRYPT})
include(${CMAKE_CURRENT_SOURCE_DIR}/webui_embed.cmake)

# The program version (health, update check) and the byte-rate limiters
# that the settings endpoints update.
target_link_libraries(api PRIVATE infra_services infra_machinekey platform ombrel_ratelimit)
