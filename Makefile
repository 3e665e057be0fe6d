# The README's commands: make run, make test, make bench.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
CONFIG_DIR ?= $(CURDIR)/.vorn
CMAKE_FLAGS ?=

SOAK_MINUTES ?= 10

.PHONY: run test bench soak deps build build-sanitize test-sanitize fuzz lint clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Where to find the node once it runs: the admin app on its default address, and the log in the
# default log folder (which stays under /var/lib/quorvelle/vorn whatever VORN_CONFIG_DIR says).
run: build
	mkdir -p $(CONFIG_DIR)
	@echo "Admin app: http://127.0.0.1:7993/ (first run: create the administrator there with the set-up code the node prints below)"
	@echo "Log:       /var/lib/quorvelle/vorn/log/vornd/vornd.jsonl (unless the log settings send it elsewhere)"
	@echo "Ctrl-C stops the node."
	VORN_CONFIG_DIR=$(CONFIG_DIR) $(BUILD_DIR)/bin/vornd serve

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@set -e; for b in $(BUILD_DIR)/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# The soak (bench/soak): `vornd serve` under a head's steady load for SOAK_MINUTES, watched from outside.
soak: build
	$(BUILD_DIR)/soak/vorn_soak --minutes=$(SOAK_MINUTES)

# The sanitizer build compiles each target's sources in batches (VORN_UNITY: about half the processor
# time at -O0); SANITIZE_UNITY=OFF compiles them one by one, as the ordinary build does.
SANITIZE_UNITY ?= ON

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCH=OFF -DVORN_UNITY=$(SANITIZE_UNITY) $(CMAKE_FLAGS)

build-sanitize: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The sanitizers run the code some times slower: the tests' waits stretch by at least twice.
test-sanitize: build-sanitize
	cd $(ASAN_DIR) && VORN_TEST_SLOWDOWN=$${VORN_TEST_SLOWDOWN:-2} ctest --output-on-failure -j $(JOBS) $(if $(SANITIZE_LABELS),-L '$(SANITIZE_LABELS)',)

# Fuzz targets (fuzz/): clang build in build-fuzz, each run FUZZ_SECONDS (60); FUZZ_TARGET=json runs one.
fuzz: deps
	JOBS=$(JOBS) fuzz/run

# The style gate (scripts/lint): clang-format form, no bare detach(), ESLint and Prettier over web/, then clang-tidy
# and the (void) discards of errors over the built tree.
lint: deps build
	scripts/lint format
	scripts/lint detach
	scripts/lint web
	scripts/lint tidy $(BUILD_DIR)
	scripts/lint discards $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) build-fuzz
