# Front door. `make run` and `make test` install what they need, configure,
# build, then run: `make run` builds the app alone, `make test` everything.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build app run test bench sanitize sanitize-thread format clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The app and what it links, not the tests and benchmarks.
app: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target quorvella-ai

run: app
	$(BUILD)/src/quorvella-ai

test: build
	python3 scripts/check-layout
	bash scripts/test $(BUILD)

bench: build
	bash scripts/bench $(BUILD)

# The whole suite in a tree of its own built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no benchmarks).
$(SANITIZE_BUILD)/build.ninja: | deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQXR_SANITIZE=ON -DQXR_BUILD_BENCH=OFF $(CMAKE_FLAGS)

sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	bash scripts/sanitize $(SANITIZE_BUILD)

# The suites without a window in a tree of its own built with
# ThreadSanitizer (scripts/sanitize-thread configures and builds it).
sanitize-thread: deps
	bash scripts/sanitize-thread $(TSAN_BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
