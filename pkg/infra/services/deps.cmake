# Link dependencies of the domain services.
target_link_libraries(infra_services PUBLIC domain_config domain_snapshot domain_source
  PRIVATE infra_sqlite infra_machinekey infra_autostart)
