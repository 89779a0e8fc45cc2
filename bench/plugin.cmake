# The JavaScript plugins' cost of a fresh interpreter per call, and the
# memory many calls leave behind.
tarnel_bench(plugin_js SOURCES plugin_js_bench.cpp DEPS infra_plugin duktape_sandbox platform)
