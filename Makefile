# Front door of the project. `make test` is what CI runs.
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all build test test-dev test-asan tsan bench fuzz format format-check lint release package package-test bootstrap clean demo

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The Debian package of the release build: build/release/package/tallyra_*.deb
package: release
	cd build/release && cpack -G DEB

# The package checked from outside, installed for real, at work, removed and
# purged (tests/package/run; needs root and a machine without tallyra).
package-test: bootstrap
	tests/package/run

test: bootstrap format-check
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	@status=0; \
	echo "=== tests: dev ==="; \
	TALLYRA_REQUIRE_ALL=1 ctest --test-dir build/dev $(CTEST_FLAGS) || status=1; \
	echo "=== tests: asan ==="; \
	TALLYRA_REQUIRE_ALL=1 ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build/asan $(CTEST_FLAGS) || status=1; \
	echo "=== tests: package ==="; \
	tests/package/run || status=1; \
	if [ $$status -ne 0 ]; then echo "make test: FAILED (see the failing tests listed above)"; fi; \
	exit $$status

# ThreadSanitizer over the tests of what runs on several threads: the main
# queue and the background queue, asynchronous HTTP, the cloud client, the
# window's settings saves and quitting, the notification listener. Not part
# of `make test`. Suppressions (tests/tsan.supp) cover Qt, libcurl and libcups
# only.
TSAN_TESTS ?= Dispatch|QtMainQueue|HttpAsync|Cloud|CupsSandboxSettings|CupsSandboxQuit|Notify
tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build/tsan $(CTEST_FLAGS) -R '$(TSAN_TESTS)'

# The whole road on one machine, in a sandbox (see scripts/demo).
demo: bootstrap
	scripts/demo

bench: bootstrap
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-bench build/bench

fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

FORMATTED = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

format:
	clang-format -i $(FORMATTED)

# Fails on the first file that `make format` would change (part of make test).
format-check:
	clang-format --dry-run -Werror $(FORMATTED)

# clang-tidy with .clang-tidy over every source file of the dev build, and
# the clang build that checks the thread-safety annotations.
lint: bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	run-clang-tidy-14 -p build/dev -quiet -j $(JOBS) '$(CURDIR)/(src|tests|bench|fuzz)/' >build/clang-tidy.log 2>&1; \
	  status=$$?; grep -E '(warning|error): ' build/clang-tidy.log | sort -u; \
	  if [ $$status -ne 0 ] || grep -qE '(warning|error): ' build/clang-tidy.log; then \
	    echo "make lint: clang-tidy found the above (build/clang-tidy.log)"; exit 1; fi
	cmake --preset threadsafety
	cmake --build --preset threadsafety -j $(JOBS)

clean:
	rm -rf build
