# Ornix Velmora: top-level entry points.
#   make deps   install the Debian packages the project needs (apt-get, only what is missing)
#   make build  configure and build everything into build/
#   make run    prepare a program folder under build/ and start ornixd -debug in the foreground
#   make test   build, run every test through ctest, then the unit tests under ASan+UBSan
#   make bench  throughput beside vsftpd and OpenSSH sshd, and the engine's idle-connection memory

BUILD    ?= build
SANBUILD ?= build-san
JOBS     ?= $(shell nproc)
RUNDIR   := $(BUILD)/run

DEB_PACKAGES := build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libssl-dev openssl zlib1g-dev libpcre2-dev libpng-dev libpam0g-dev \
  libwxgtk3.2-dev libpam-wrapper libnss-wrapper \
  xvfb xauth xdotool xdg-utils python3 python3-paramiko openssh-client curl lftp

# The peers the benchmark measures against; installed by "make bench" only, never started
# as system services (the benchmark runs them from its own configurations).
BENCH_PACKAGES := vsftpd openssh-server openssh-client curl lftp openssl

.PHONY: deps build run test test-unit test-san bench bench-deps clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    SUDO=; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	    $$SUDO apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@tools/prepare-run.sh $(BUILD) $(RUNDIR)
	cd $(RUNDIR) && exec ./ornixd -debug

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-san

test-san: deps
	[ -f $(SANBUILD)/build.ninja ] || cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORNIX_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -L unit

bench-deps:
	@missing=$$(for p in $(BENCH_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    SUDO=; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	    guard=; if [ ! -e /usr/sbin/policy-rc.d ]; then \
	        guard=1; printf '#!/bin/sh\nexit 101\n' | $$SUDO tee /usr/sbin/policy-rc.d >/dev/null; \
	        $$SUDO chmod 755 /usr/sbin/policy-rc.d; fi; \
	    $$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends $$missing; \
	    status=$$?; [ -z "$$guard" ] || $$SUDO rm -f /usr/sbin/policy-rc.d; \
	    if [ -d /run/systemd/system ]; then for p in $$missing; do case $$p in \
	        vsftpd) $$SUDO systemctl disable vsftpd >/dev/null 2>&1 || true;; \
	        openssh-server) $$SUDO systemctl disable ssh >/dev/null 2>&1 || true;; esac; done; fi; \
	    exit $$status; \
	fi

# BENCH_ROUNDS, BENCH_SIZE (MiB) and BENCH_SMALL shrink the run; see bench/throughput.py.
bench: build bench-deps
	python3 bench/throughput.py $(BUILD)/server/ornixd
	@echo
	@echo "Engine, idle connections (resident memory in rss_idle_MB):"
	$(BUILD)/bench/engine_load_bench --benchmark_counters_tabular=true

clean:
	rm -rf $(BUILD) $(SANBUILD)
