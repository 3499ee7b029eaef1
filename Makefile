# Thin wrapper around the scripts; the scripts are what the README names.
.PHONY: setup demo test bench
setup: ; scripts/setup
demo: ; scripts/demo
test: ; scripts/test
bench: ; scripts/bench
