# Thin wrapper: installs what is missing, configures with CMake + Ninja, builds.
BUILD ?= build
JOBS ?= $(shell nproc)
# The sanitizer build: its own folder, the sanitizers it is built with, and
# whether "make test" runs it too (SANITIZE=0 leaves it out).
SANITIZE_BUILD ?= build-sanitize
SANITIZERS ?= address,undefined
SANITIZE ?= 1
# Whether "make test" first checks the formatting of the tracked C and C++
# files (make check-format); 0 leaves the check out.
CHECK_FORMAT ?= 1

.PHONY: all deps configure test sanitize check-format format clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

test: all
ifneq ($(CHECK_FORMAT),0)
	$(MAKE) check-format
endif
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)
ifneq ($(SANITIZE),0)
	$(MAKE) sanitize
endif

# The tests and a scan of the sample corpus once more, built with ASan and
# UBSan (no benchmarks). Any finding fails the run; leaks are not findings
# (the interpreter and the detached tasks keep process-lifetime memory). The
# interpreter's own allocator is off, so that its allocations are checked.
sanitize: deps
	@if [ ! -f $(SANITIZE_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=$(SANITIZERS); \
	fi
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 USE_ZEND_ALLOC=0 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

# Lists the tracked C and C++ files that .clang-format would change, and
# fails if there are any; "make format" rewrites them.
check-format: deps
	@bash scripts/check-format.sh

format: deps
	@bash scripts/check-format.sh --fix

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
