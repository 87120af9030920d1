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
            python3-pyvisa-py lxi-tools tshark libtirpc-dev rpcbind python3-pytest avahi-daemon \
            desktop-file-utils appstream dpkg-dev xvfb clang-format libxcb1-dev dbus libavahi-client3

.PHONY: run test build deps format format-check test-sanitize fuzz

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
	  { ! command -v debconf-set-selections >/dev/null || \
	    echo "wireshark-common wireshark-common/install-setuid boolean false" | \
	    $$sudo debconf-set-selections; } && \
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

# The whole suite once more, built with AddressSanitizer and UBSan (-O1, no
# benchmarks) in its own folder. A finding ends the process that meets it, so
# its test fails; leaks of the toolkit's libraries are suppressed, ours are not.
SAN_BUILD ?= build-san
SANITIZER_ENV := \
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DPARLANTO_SANITIZE=ON -DPARLANTO_BENCHMARKS=OFF $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j$(JOBS)
	cd $(SAN_BUILD) && env $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS)

# The libFuzzer targets (clang), built in their own folder and each run for
# FUZZ_SECONDS on one core. New inputs go to $(FUZZ_BUILD)/corpus/<name>, a
# finding to $(FUZZ_BUILD)/findings/. README.md says how to run one longer.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZERS ?= hive setupfile tollgate_args rsrc_name find_expr escapes sim_definitions rpc_reply \
           vxi11_request hislip instrument_server gpib_replies

fuzz: deps
	dpkg -s clang >/dev/null 2>&1 || $(MAKE) deps PACKAGES=clang
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPARLANTO_FUZZ=ON -DPARLANTO_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers
	@set -e; mkdir -p $(FUZZ_BUILD)/findings; \
	for f in $(FUZZERS); do \
	  case $$f in \
	    hive) seeds="fuzz/corpus/$$f tests/data/hives" ;; \
	    sim_definitions) seeds="fuzz/corpus/$$f tests/data visa/examples -close_fd_mask=2" ;; \
	    *) seeds=fuzz/corpus/$$f ;; \
	  esac; \
	  dict=""; [ -f fuzz/$$f.dict ] && dict=-dict=fuzz/$$f.dict; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$f; \
	  echo "== fuzz_$$f for $(FUZZ_SECONDS) s"; \
	  if ! $(FUZZ_BUILD)/bin/fuzz_$$f $$dict -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	      -rss_limit_mb=2048 -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_BUILD)/findings/$$f- \
	      $(FUZZ_BUILD)/corpus/$$f $$seeds > $(FUZZ_BUILD)/fuzz_$$f.log 2>&1; then \
	    tail -n 40 $(FUZZ_BUILD)/fuzz_$$f.log; exit 1; \
	  fi; \
	  grep -E "^stat::number_of_executed_units|^Done" $(FUZZ_BUILD)/fuzz_$$f.log; \
	done
