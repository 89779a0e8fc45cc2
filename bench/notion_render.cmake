# The Notion viewer's subtree export of a 2,000-page workspace (synced from
# the fake Notion) as Markdown and HTML against plain writes of the same
# bytes, and PDF rendering against pango laying out the same plain text.
tarnel_bench(notion_render SOURCES notion_render_bench.cpp DEPS api api_notionrender infra_datasync notion_fake_lib base)
