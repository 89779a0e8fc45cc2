# Link dependencies of each service library: PUBLIC what its headers
# include, PRIVATE what only its sources do. A library names only the
# service areas below it (the order of CMakeLists.txt).
target_compile_definitions(infra_services_common PRIVATE TARNEL_VERSION="${TARNEL_VERSION}")

target_link_libraries(infra_services_config
  PUBLIC domain_config infra_autostart
  PRIVATE infra_services_common infra_sqlite infra_bcrypt platform)

target_link_libraries(infra_services_repository
  PUBLIC domain_cloud domain_peer domain_repository domain_source domain_vault
  PRIVATE domain_pathutil domain_restore infra_fsutil infra_peer_backend infra_recoverycode infra_sqlite ombrel_crypto
    ombrel_fsutil ombrel_simple domain_errkind)

target_link_libraries(infra_services_manifest
  PUBLIC infra_services_repository domain_cloud domain_event domain_peer domain_repository domain_snapshot
    domain_source domain_vault ombrel_simple
  PRIVATE ombrel_compress ombrel_crypto ombrel_fsutil platform)

target_link_libraries(infra_services_snapshot
  PUBLIC infra_services_manifest domain_ai domain_snapshot domain_source)

target_link_libraries(infra_services_source
  PUBLIC domain_config domain_repository domain_snapshot domain_source domain_sync ombrel_simple
  PRIVATE infra_services_common domain_cloud domain_pathutil infra_cloudstore infra_fsutil ombrel_fsutil platform)

target_link_libraries(infra_services_import
  PUBLIC domain_cloud domain_repository domain_snapshot domain_source infra_cloudstore ombrel_simple
  PRIVATE infra_services_source platform)

target_link_libraries(infra_services_backup
  PUBLIC domain_backup domain_config domain_database domain_event domain_repository domain_retention
    domain_session domain_snapshot domain_source domain_sync domain_vault ombrel_simple infra_cloudstore
  PRIVATE infra_services_source infra_services_repository domain_cloud infra_cloud domain_pathutil infra_fsutil
    infra_logutil infra_maintenance ombrel_fsutil platform domain_errkind)

target_link_libraries(infra_services_schedule
  PUBLIC domain_backup domain_config domain_event domain_repository domain_schedule domain_source
    domain_verification infra_fsutil platform
  PRIVATE infra_services_common domain_pathutil ombrel_simple)

# The SQL clients of the database probes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
target_link_libraries(infra_services_database
  PUBLIC domain_backup domain_database domain_source platform
  PRIVATE infra_machinekey infra_sqlite PkgConfig::LIBPQ PkgConfig::LIBMARIADB ${SYBDB_LIBRARY})

target_link_libraries(infra_services_staging
  PUBLIC domain_backup domain_event domain_snapshot domain_source domain_staging
  PRIVATE infra_services_snapshot infra_diff infra_fsutil platform)

target_link_libraries(infra_services_restore
  PUBLIC infra_services_repository domain_restore domain_snapshot domain_source platform
  PRIVATE infra_services_manifest ombrel_fsutil ombrel_simple domain_errkind)

target_link_libraries(infra_services_mount
  PUBLIC infra_services_repository domain_mount domain_snapshot domain_source domain_vault platform
  PRIVATE infra_services_manifest ombrel_compress ombrel_simple)

target_link_libraries(infra_services_verification
  PUBLIC domain_config domain_event domain_snapshot domain_source domain_vault domain_verification
  PRIVATE infra_services_repository infra_services_manifest domain_repository ombrel_crypto ombrel_fsutil ombrel_simple)

target_link_libraries(infra_services_recovery
  PUBLIC infra_services_repository domain_cloud domain_recovery domain_repository domain_snapshot domain_source
    domain_vault ombrel_simple platform
  PRIVATE infra_services_source infra_cloudstore infra_fsutil ombrel_fsutil)

find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(infra_services_notify
  PUBLIC domain_config domain_event domain_notify domain_snapshot domain_source platform
  PRIVATE infra_httpclient CURL::libcurl OpenSSL::Crypto)

target_link_libraries(infra_services_sync
  PUBLIC domain_cloud domain_compliance domain_repository domain_snapshot domain_source domain_sync infra_cloud
  PRIVATE infra_sqlite ombrel_crypto ombrel_simple domain_errkind)

target_link_libraries(infra_services_oversight
  PUBLIC domain_oversight domain_retention infra_logutil
  PRIVATE domain_backup domain_config domain_repository domain_session domain_snapshot domain_source domain_vault
    ombrel_simple)

target_link_libraries(infra_services_diagnose
  PUBLIC domain_ai
  PRIVATE infra_services_oversight domain_backup domain_config domain_oversight domain_retention domain_safety
    domain_source domain_sync infra_fsutil infra_sqlite ombrel_simple platform)

target_link_libraries(infra_services_safety
  PUBLIC domain_backup domain_config domain_event domain_retention domain_safety domain_snapshot domain_source
    ombrel_simple platform
  PRIVATE infra_services_source domain_jsonrec domain_repository infra_fsutil ombrel_fsutil domain_errkind)

target_link_libraries(infra_services_safety
  PUBLIC domain_cloud domain_config domain_crossrepo domain_repository domain_retention domain_snapshot
    domain_source domain_vault infra_maintenance
  PRIVATE domain_auth domain_jsonrec ombrel_crypto ombrel_fsutil ombrel_simple platform)

target_link_libraries(infra_services_safety
  PUBLIC domain_backup domain_cloud domain_config domain_crossrepo domain_event domain_patrol domain_repository
    domain_retention domain_snapshot domain_source domain_sync ombrel_simple
  PRIVATE infra_services_repository infra_services_source infra_cloudstore infra_sqlite ombrel_fsutil platform)
