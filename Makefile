# `make run` and `make test` install what is missing, build and go.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, makes rebuilds of unchanged sources instant.
ifneq ($(shell command -v ccache),)
  CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths relative to the checkout, so that another clone of the tree hits the same entries.
  export CCACHE_BASEDIR ?= $(CURDIR)
  export CCACHE_NOHASHDIR ?= 1
  # Precompiled headers (CMakeLists.txt): ccache cannot see which macros or time stamps a
  # source takes from the .gch, and each .gch is newer than the compiles that use it.
  export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
endif
ifeq ($(CI),true)
  TEST_FLAGS += -DVELMARIN_WERROR=ON
endif

.PHONY: run test build test-build tsan fuzz bench clean

run: build
	./$(BUILD)/velmarin

build:
	scripts/bootstrap run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_TESTS=OFF -DVELMARIN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The test build is optimised (-O2) with ASan and UBSan: some link and ODR faults show only there.
test-build:
	scripts/bootstrap test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_SANITIZE=ON -DVELMARIN_BENCH=OFF $(TEST_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Under ThreadSanitizer (instead of ASan/UBSan): the unit tests, and the integration tests
# where the cast hub, the poller and the LAN server's threads meet (label tsan).
tsan:
	scripts/bootstrap test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_TSAN=ON -DVELMARIN_SANITIZE=OFF -DVELMARIN_BENCH=OFF $(TEST_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L '^(unit|tsan)$$' $(CTEST_ARGS)

# libFuzzer builds of tests/fuzz (clang), each run for FUZZ_SECONDS on its seeds. AddressSanitizer
# only: clang 14 miscompiles coroutines under -fsanitize=undefined.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/bootstrap test
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARIN_FUZZ=ON -DVELMARIN_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')
	for f in tests/fuzz/*_fuzz.cpp; do n=$$(basename $$f .cpp); \
	  mkdir -p build-fuzz/corpus/$$n; \
	  build-fuzz/tests/fuzz/$$n -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$n tests/fuzz/seeds/$$n || exit 1; done

bench:
	scripts/bootstrap test
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARIN_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@echo "benchmarks built in build-bench/bench"

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-tsan build-bench build-fuzz
