# The README's commands, and a few helpers. Every target does its own set-up.
PRESET ?= release
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make check`.
FUZZ_SECONDS ?= 60
# The build tool's own directory lines stay out of the output.
QUIET = -- --no-print-directory
# Debian's build flags with every hardening feature on (BIND_NOW, fortified functions, stack
# protector, PIE), as deploy/debian/rules builds the package: the tree of make interop is built
# with them too.
HARDENED = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
HARDENED_FLAGS = -DCMAKE_CXX_FLAGS="$$($(HARDENED) CPPFLAGS) $$($(HARDENED) CXXFLAGS)" \
                 -DCMAKE_EXE_LINKER_FLAGS="$$($(HARDENED) LDFLAGS)"

SHELL := bash
.PHONY: run test build deps check check-release check-asan check-tsan check-fuzz check-interop format interop deb image

deps:
	@tools/setup-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) $(QUIET)

# Builds the server alone (release preset) and runs it in the foreground on port 8080. Ctrl-C
# ends it: the server dies of the SIGINT, and the shell that ran it exits 0 so that make reports
# no error for the interrupted recipe.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target greeter $(QUIET)
	@echo "build/release/greeter: serving on port 8080, Ctrl-C ends it"
	@trap 'exit 0' INT; build/release/greeter

# The Debian packages greeter and greeter-dbgsym, built by dpkg-buildpackage from a clean copy of
# the tree (tools/build-deb, deploy/debian/): Debian's hardening flags, the tests run, then
# lintian. Writes build/package/greeter_<version>-<release>_<arch>.deb and the -dbgsym one.
# DEB_BUILD_OPTIONS=nocheck builds them without the tests.
deb:
	@tools/setup-deps --deb
	@DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" tools/build-deb build/package

# The container image from deploy/Containerfile with podman: the fully static greeter and
# Debian's static tini, tagged greeter:<version> and greeter:latest.
image:
	@tools/setup-deps --image
	@cmake -S . -B build/static -DCMAKE_BUILD_TYPE=Release -DGREETER_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build/static -j $(JOBS) --target greeter $(QUIET)
	@tools/build-image build/static/greeter

# Builds and runs every test through ctest.
test: build
	@ctest --preset $(PRESET) -j $(JOBS)

# The full run of CI: each step below in turn, all of them even when one fails, then one line per
# step and a closing "N passed, N failed" line; fails when any step failed.
CHECK_STEPS = release asan tsan fuzz interop
check:
	@tools/setup-deps --fuzz
	@mkdir -p build/check; passed=0; failed=0; \
	for step in $(CHECK_STEPS); do \
	    echo "=== check $$step"; \
	    start=$$SECONDS; \
	    $(MAKE) --no-print-directory check-$$step 2>&1 | tee build/check/$$step.log; \
	    status=$${PIPESTATUS[0]}; \
	    verdict=passed; [ $$status -eq 0 ] || verdict=FAILED; \
	    [ $$status -eq 0 ] && passed=$$((passed + 1)) || failed=$$((failed + 1)); \
	    last=$$(grep -E 'tests passed|^fuzz: ' build/check/$$step.log | tail -n 1); \
	    printf '%-8s %-7s %4d s  %s\n' $$step $$verdict $$((SECONDS - start)) "$$last" >>build/check/summary; \
	done; \
	echo "=== check summary"; cat build/check/summary; rm -f build/check/summary; \
	echo "check: $$passed passed, $$failed failed"; \
	[ $$failed -eq 0 ]

# Release build, every test.
check-release:
	@$(MAKE) --no-print-directory test PRESET=release

# AddressSanitizer and UndefinedBehaviorSanitizer, halting on the first report, leaks checked:
# every unit, process and wire test (the servers under test inherit the options).
check-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) $(QUIET)
	@ctest --preset asan -j $(JOBS) --no-tests=error

# ThreadSanitizer: the tests that run the servers with traffic.
TSAN_TESTS = wire $(if $(wildcard tests/faults/*_test.cpp),faults)
empty :=
space := $(empty) $(empty)
check-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(addsuffix _tests,$(TSAN_TESTS)) $(QUIET)
	@ctest --preset tsan -j $(JOBS) --no-tests=error -L '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$'

# The deployment and client interop tests (see interop below).
check-interop:
	@$(MAKE) --no-print-directory interop

# Every fuzz target from its committed corpus for FUZZ_SECONDS.
check-fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzzers $(QUIET)
	@fuzz/run $(FUZZ_SECONDS) $(JOBS)

# Builds a release tree of its own (build/interop, with a static build inside) and runs the
# deployment and client interop tests: slow, and as root they install the clients they drive.
# Prints what each client saw. The tree is built as the package is (Debian's hardening flags),
# with every warning an error; it installs and packages what interop_binaries built, without
# building every unit test first.
interop: deps
	@cmake -S . -B build/interop -DCMAKE_BUILD_TYPE=Release -DGREETER_INTEROP=ON -DGREETER_BENCH=OFF \
	    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON $(HARDENED_FLAGS) >/dev/null
	@cmake --build build/interop -j $(JOBS) --target interop_binaries $(QUIET)
	@status=0; ctest --test-dir build/interop -L interop -j 4 --output-on-failure || status=$$?; \
	    grep -h ' saw: \|^SKIP: \|^note: ' build/interop/Testing/Temporary/LastTest*.log; exit $$status

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Load comparison of greeter and nginx on pinned cores (bench/compare): prints the table and
# writes it to bench/results/<date>.txt. bench/idle and bench/instructions run on their own.
.PHONY: bench
bench: build
	@bench/compare
