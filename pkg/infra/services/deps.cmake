find_package(OpenSSL REQUIRED)
# Link dependencies of the domain services.
target_link_libraries(infra_services PUBLIC domain_config domain_snapshot domain_source domain_ai domain_backup
  domain_session domain_retention domain_repository domain_event domain_sync domain_database ombrel_simple infra_autostart
  infra_fsutil infra_logutil
  PRIVATE infra_sqlite infra_machinekey infra_bcrypt platform OpenSSL::Crypto)
target_compile_definitions(infra_services PRIVATE TARNEL_VERSION="${TARNEL_VERSION}")
