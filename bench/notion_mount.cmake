# Notion mounts: reading a 2,000-page workspace (synced from the fake Notion)
# through a FUSE mount, first pass against the Markdown export of the same
# tree, second pass (contents cached) against a plain folder.
tarnel_bench(notion_mount SOURCES notion_mount_bench.cpp DEPS api infra_datasync infra_services notion_fake_lib platform base)
