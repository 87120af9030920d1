# The README's two commands: `make run` and `make test`. Both install what is
# missing (Debian packages), configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES := cmake g++ make pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev \
            libyaml-cpp-dev libusb-1.0-0-dev libbenchmark-dev python3-pyvisa \
            desktop-file-utils appstream dpkg-dev xvfb

.PHONY: run test build deps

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
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	PARLANTO_VISA_SIM="$${PARLANTO_VISA_SIM:-$(CURDIR)/visa/examples/demo.yaml}" $(BUILD)/bin/parlanto

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
