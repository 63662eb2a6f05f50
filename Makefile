# make run   installs what is missing, builds, starts a local PostgreSQL with the demo cube, serves on :5000
# make test  installs what is missing, builds (plain and sanitized), starts the test servers, runs every test,
#            then fuzzes each fuzz target briefly (scripts/fuzz.sh)
# make fuzz  fuzzes each target for FUZZ_SECONDS (default 600)
# make tsan  runs the host and front-end tests under ThreadSanitizer (scripts/tsan.sh)
# Both start database servers under those servers' own users, which needs root.
.PHONY: run test build build-asan deps deps-test bench fuzz tsan clean as-root

JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

as-root:
	@[ "$$(id -u)" -eq 0 ] || { echo "Run this as root (sudo make $(MAKECMDGOALS)): it starts database servers under their own service users." >&2; exit 1; }

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --tests

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
	@cmake --build build-asan -j $(JOBS)

FUZZ_SECONDS ?= 600

test: as-root deps-test build build-asan
	@bash scripts/run-tests.sh build build-asan
	@bash scripts/fuzz.sh --check

fuzz: deps-test
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

tsan: as-root deps-test
	@bash scripts/tsan.sh

run: as-root build
	@bash scripts/run-demo.sh build

bench: deps-test
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-bench build-fuzz build-tsan
