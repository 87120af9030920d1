# The README's two commands: `make run` and `make test`. Both install what is
# missing (Debian packages), configure and build first. `make format` formats
# every C and C++ file with .clang-format; `make format-check` fails on a file
# that is not formatted (CI runs it).
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra CMake settings, e.g. -DPARLANTO_WARNINGS_AS_ERRORS=ON (CI).
CMAKE_ARGS ?=
# Releases of clang-format format differently: the tree is formatted with 14.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format || echo clang-format)
PACKAGES := cmake g++ make pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev \
            libyaml-cpp-dev libusb-1.0-0-dev libbenchmark-dev python3-pyvisa \
            desktop-file-utils appstream dpkg-dev xvfb clang-format

.PHONY: run test build deps format format-check

# Every C and C++ source of the repository (the tracked ones in a git checkout).
SOURCES = $(shell { git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null || \
                    find . -path ./$(BUILD) -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print; } | \
                  grep -v '^\./$(BUILD)/')

deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then sudo=""; else sudo=sudo; fi; \
	  $$sudo apt-get update -qq && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	PARLANTO_VISA_SIM="$${PARLANTO_VISA_SIM:-$(CURDIR)/visa/examples/demo.yaml}" $(BUILD)/bin/parlanto

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

format: deps
	$(CLANG_FORMAT) -i $(SOURCES)

format-check: deps
	@v=$$($(CLANG_FORMAT) --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p'); \
	if [ "$$v" != 14 ]; then \
	    echo "format-check: skipped, clang-format $$v formats differently from 14"; exit 0; \
	fi; \
	$(CLANG_FORMAT) --dry-run -Werror $(SOURCES) && echo "format-check: every file formatted"
