# `make test` installs what is missing, builds, and runs every test.
JOBS ?= $(shell nproc)

.PHONY: test deps build werror build-release build-asan asan fuzz fuzz-long demo clean

test: deps build werror asan fuzz
	ctest --preset debug --output-on-failure -LE large

deps:
	bash tools/install-deps.sh

build:
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# the whole tree once more with every warning an error, so that none lands
werror:
	cmake --preset werror >/dev/null
	cmake --build --preset werror -j $(JOBS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# unit tests under address and undefined-behaviour sanitizers
asan: build-asan
	ctest --preset asan

# libFuzzer targets (a clang tree of their own), each for a bounded time
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

# The fuzz targets for minutes each (FUZZ_SECONDS per target), corpus kept
# under build/fuzz; prints what each found. Not part of `make test`.
FUZZ_SECONDS ?= 300
fuzz-long:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target ntfs_fuzz
	ctest --preset fuzz -R '^ntfs/fuzz.seeds$$'
	sh internal/image/ntfs/fuzz/long.sh build/fuzz/internal/image/ntfs internal/image/ntfs $(FUZZ_SECONDS)

# The system's main job on a sample computer, step by step (tools/demo.sh).
# It needs only the two programs; the compiler's output goes to a log, so
# that what a person reads is the demo's own steps.
demo: deps
	cmake --preset release >/dev/null
	@echo "Building the release programs (log: build/release/demo-build.log) ..."
	@cmake --build --preset release -j $(JOBS) --target quorvane-backup quorvane-plugin-image \
	  >build/release/demo-build.log 2>&1 || { tail -n 40 build/release/demo-build.log; exit 1; }
	bash tools/demo.sh build/release/bin

clean:
	rm -rf build
