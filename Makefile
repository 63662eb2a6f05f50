# A bare `make` prints the commands below. Everything runs on Debian 12 as root.
#   make run   installs what is missing, builds, starts a local PostgreSQL with the demo cube, serves on :5000
#   make test  installs what is missing, builds (plain and sanitized), starts the test servers, runs every test,
#              then fuzzes each fuzz target briefly (scripts/fuzz.sh)
#   make fuzz  fuzzes each target for FUZZ_SECONDS (default 600)
#   make tsan  runs the host and front-end tests under ThreadSanitizer (scripts/tsan.sh)
# run and test start database servers under those servers' own users, which needs root.
.PHONY: help run test build build-asan deps deps-test bench fuzz tsan clean as-root

JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

help:
	@echo "Quorvan, on Debian 12 as root:"
	@echo "  make run    installs what is missing, builds, starts a local PostgreSQL with the demo cube and serves"
	@echo "              it on port 5000 (Excel: http://<this host>:5000/, user demo/demo); Ctrl-C stops"
	@echo "  make test   installs what is missing (test servers too), builds the plain and the sanitized tree,"
	@echo "              starts the test servers on loopback, runs every test in both, then fuzzes briefly"
	@echo "  make fuzz   fuzzes each fuzz target for FUZZ_SECONDS (default 600)"
	@echo "  make tsan   runs the host and front-end tests under ThreadSanitizer"
	@echo "  make bench  builds the benchmarks (scripts/run-bench.sh runs them)"
	@echo "  make clean  removes the build trees"
	@echo "README.md says what each needs in disk and time."

as-root:
	@[ "$$(id -u)" -eq 0 ] || { echo "Run this as root (sudo make $(MAKECMDGOALS)): it starts database servers under their own service users." >&2; exit 1; }

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --tests

# Both trees keep line tables only (-g1): stack traces, sanitizer reports and crash logs still name file and
# line, while full debug information would take most of their disk and link time. Warnings fail these builds;
# a build tree configured by hand keeps them warnings.
TREE_FLAGS := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DQV_WERROR=ON

build: deps
	@cmake -S . -B build $(TREE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan $(TREE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQV_SANITIZE=ON \
		>/dev/null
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
