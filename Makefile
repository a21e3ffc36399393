# The two commands of the README: `make test` and `make demo`.
JOBS ?= $(shell nproc)

.PHONY: test deps build build-release build-asan unit asan demo clean

test: deps build asan
	ctest --preset debug --output-on-failure -LE large

deps:
	bash tools/install-deps.sh

build:
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# unit tests under address and undefined-behaviour sanitizers
asan: build-asan
	ctest --preset asan

demo: deps build
	bash tools/demo.sh build/debug

clean:
	rm -rf build
