# Entry points for people and CI. Each target installs what it needs, configures and builds;
# the presets treat warnings as errors.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap build demo test asan tsan bench fuzz memcheck package clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	@scripts/demo

test: build
	ctest --preset default -j $(JOBS)

asan: bootstrap
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: bootstrap
	cmake --preset default -DTC_BUILD_BENCH=ON >/dev/null
	cmake --build --preset default -j $(JOBS) --target tcbench
	@scripts/bench

fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

memcheck: build
	@scripts/memcheck

# The Debian package, in build-package/ (scripts/check-package tries it).
package: bootstrap
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cpack --preset package

clean:
	rm -rf build build-debug build-asan build-tsan build-package
