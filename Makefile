# Entry points for people and CI. Each target installs the Debian packages it needs (its set in
# scripts/bootstrap), configures and builds; the presets treat warnings as errors.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# The builds are make run inside make: their "Entering directory" lines would only be noise.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap build demo test asan tsan bench fuzz fuzz-long memcheck package clean

all: build

# Every package that any target needs.
bootstrap:
	@scripts/bootstrap

# The libraries, tchost and the test suites. The demo builds in the same tree without the
# suites, so the option is given each time.
build:
	@scripts/bootstrap test
	@cmake --preset default -DTC_BUILD_TESTS=ON >/dev/null
	cmake --build --preset default -j $(JOBS)

# Only what the demo runs: the libraries and tchost.
demo:
	@scripts/bootstrap build
	@cmake --preset default -DTC_BUILD_TESTS=OFF >/dev/null
	cmake --build --preset default -j $(JOBS)
	@scripts/demo

test: build
	ctest --preset default -j $(JOBS)

asan:
	@scripts/bootstrap test
	@cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan:
	@scripts/bootstrap test
	@cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench:
	@scripts/bootstrap bench
	@cmake --preset default -DTC_BUILD_BENCH=ON >/dev/null
	cmake --build --preset default -j $(JOBS) --target tcbench
	@scripts/bench

fuzz:
	@scripts/bootstrap fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# Every fuzz target on every core, one after the other: an hour each, unless FUZZ_SECONDS is
# given on the command line or in the environment (make fuzz's 60 s are for CI).
fuzz-long:
	@scripts/bootstrap fuzz
	@FUZZ_SECONDS=$(if $(filter file,$(origin FUZZ_SECONDS)),3600,$(FUZZ_SECONDS)) \
		FUZZ_JOBS=$(JOBS) scripts/fuzz-long

memcheck: build
	@scripts/bootstrap memcheck
	@scripts/memcheck

# The Debian package, in build-package/ (scripts/check-package tries it).
package:
	@scripts/bootstrap package
	@cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cpack --preset package

clean:
	rm -rf build build-debug build-asan build-tsan build-package
