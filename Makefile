# The README's two commands, and a few helpers. Every target does its own set-up.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: run test build deps check format

deps:
	@tools/setup-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

# Builds the release preset and runs greeter in the foreground on port 8080.
run: PRESET = release
run: build
	exec build/release/greeter

# Builds and runs every test through ctest.
test: build
	@ctest --preset $(PRESET) -j $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Load comparison of greeter and nginx on pinned cores (bench/compare): prints the table and
# writes it to bench/results/<date>.txt. bench/idle and bench/instructions run on their own.
.PHONY: bench
bench: build
	@bench/compare
