# The README's commands. `make build` and `make test` install missing
# dependencies first, so a fresh Debian machine needs nothing else.
JOBS ?= $(shell nproc)
BUILD_DIR := build
TEST_DIR := build/test
BENCH_DIR := build

.PHONY: deps build run test bench format clean

deps:
	@scripts/install-deps.sh

build: deps
	@scripts/copy-ui-assets.sh
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DABACOR_BUILD_TESTS=OFF -DABACOR_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/abacor

test: deps
	@scripts/copy-ui-assets.sh
	@cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DABACOR_SANITIZE=ON -DABACOR_BUILD_TESTS=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

# Formats the C++ sources that git knows, as .clang-format says.
format:
	@command -v clang-format >/dev/null || { echo "format: clang-format is not installed"; exit 1; }
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
