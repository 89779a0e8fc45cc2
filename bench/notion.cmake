# A first Notion export of a 2,000-page workspace from the fake Notion
# against the same requests sent by a plain loop of the same client, and
# the requests of the unchanged second run.
tarnel_bench(notion SOURCES notion_bench.cpp DEPS infra_datasync notion_fake_lib base)
