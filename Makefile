# The README's two commands, and a few helpers. Every target does its own set-up.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: run test build deps check format interop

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

# Builds a release tree of its own (build/interop, with a static build inside) and runs the
# deployment and client interop tests: slow, and as root they install the clients they drive.
# Prints what each client saw. The tree installs and packages what interop_binaries built, without
# building every unit test first.
interop: deps
	@cmake -S . -B build/interop -DCMAKE_BUILD_TYPE=Release -DGREETER_INTEROP=ON -DGREETER_BENCH=OFF \
	    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
	@cmake --build build/interop -j $(JOBS) --target interop_binaries
	@status=0; ctest --test-dir build/interop -L interop -j 4 --output-on-failure || status=$$?; \
	    grep -h ' saw: \|^SKIP: \|^note: ' build/interop/Testing/Temporary/LastTest*.log; exit $$status

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
