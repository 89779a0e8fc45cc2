# Link dependencies of the domain services.
target_link_libraries(infra_services PUBLIC domain_config domain_snapshot domain_source domain_ai infra_autostart
  domain_repository domain_cloud domain_peer domain_vault domain_sync domain_backup domain_event domain_schedule
  domain_verification domain_session domain_retention domain_database domain_restore platform ombrel_simple
  infra_fsutil infra_logutil
  PRIVATE infra_sqlite infra_machinekey infra_bcrypt crypt domain_pathutil infra_recoverycode
  ombrel_fsutil)
target_compile_definitions(infra_services PRIVATE TARNEL_VERSION="${TARNEL_VERSION}")
# The SQL clients of the database probes, and the read-only SQLite copy.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
target_link_libraries(infra_services PUBLIC domain_staging PRIVATE infra_diff PkgConfig::LIBPQ PkgConfig::LIBMARIADB ${SYBDB_LIBRARY})
# Recovery after a reinstall and the import of sources, and the cloud store
# they read cloud repositories through.
target_link_libraries(infra_services PUBLIC domain_recovery infra_cloudstore)
