# The README's commands. `make build` and `make test` install missing
# dependencies first, so a fresh Debian machine needs nothing else.
JOBS ?= $(shell nproc)
BUILD_DIR := build
TEST_DIR := build/test
BENCH_DIR := build

.PHONY: deps build run test windows bench fuzz format clean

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
	@JOBS=$(JOBS) scripts/windows/make.sh tests

# Abacor.exe cross-built with MinGW-w64, dist/Abacor-<version>-win64.zip and
# dist/Abacor-<version>-setup.exe, and the smoke test under Wine
# (scripts/windows/).
windows: deps
	@scripts/windows/make.sh

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

# libFuzzer targets, each run for FUZZ_SECONDS (not part of `make test`).
# Findings land in build/fuzz/artifacts; keep each as a test case.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS := claude_line manual_file timestamp request_body multipart continue_session continue_dev codeium echobird graphify_cost cursor_state_value cursor_log_line http_request codex_rollout claude_shaped opencode_db cline_task gemini_chat kimi_wire
fuzz:
	@scripts/install-deps.sh fuzz
	@cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DABACOR_BUILD_TESTS=OFF -DABACOR_BUILD_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@mkdir -p build/fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -max_len=65536 \
	    -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t fuzz/seeds/$$t || exit 1; \
	done

# Formats the C++ sources that git knows, as .clang-format says.
format:
	@command -v clang-format >/dev/null || { echo "format: clang-format is not installed"; exit 1; }
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
