# Link dependencies of the domain services.
target_link_libraries(infra_services PUBLIC domain_config domain_snapshot domain_source domain_ai infra_autostart
  PRIVATE infra_sqlite infra_machinekey infra_bcrypt platform)
target_compile_definitions(infra_services PRIVATE TARNEL_VERSION="${TARNEL_VERSION}")
