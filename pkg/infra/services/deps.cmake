# Link dependencies of the domain services.
target_link_libraries(infra_services PUBLIC domain_config domain_snapshot domain_source domain_ai infra_autostart
  domain_repository domain_cloud domain_peer domain_vault domain_sync domain_backup domain_event domain_schedule
  domain_verification domain_session domain_retention domain_database ombrel_simple infra_fsutil infra_logutil
  PRIVATE infra_sqlite infra_machinekey infra_bcrypt platform crypt domain_pathutil infra_recoverycode
  ombrel_fsutil)
target_compile_definitions(infra_services PRIVATE TARNEL_VERSION="${TARNEL_VERSION}")
