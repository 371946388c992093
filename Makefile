# Ornix Velmora: top-level entry points.
#   make deps   install the Debian packages the project needs (apt-get, only what is missing)
#   make build  configure and build everything into build/
#   make run    prepare a program folder under build/ and start ornixd -debug in the foreground
#   make test   build, run every test through ctest, then the unit tests under ASan+UBSan
#   make fuzz   build the fuzz targets with clang and libFuzzer, run each FUZZ_SECONDS (60)
#   make bench  throughput beside vsftpd and OpenSSH sshd, and the engine's idle-connection memory

BUILD    ?= build
SANBUILD ?= build-san
JOBS     ?= $(shell nproc)
FUZZBUILD    ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 4
RUNDIR   := $(BUILD)/run

DEB_PACKAGES := build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libssl-dev openssl zlib1g-dev libpcre2-dev libpng-dev libpam0g-dev \
  libwxgtk3.2-dev libpam-wrapper libnss-wrapper \
  xvfb xauth xdotool xdg-utils python3 python3-paramiko python3-pexpect openssh-client curl lftp inetutils-telnet \
  ncftp inetutils-ftp wget chromium chromium-driver python3-selenium

# Only `make fuzz` needs these.
FUZZ_PACKAGES := clang libclang-rt-14-dev

# The peers `make bench` measures against; installed with their system services left
# stopped and disabled (the benchmark runs them from its own configurations).
BENCH_PACKAGES := vsftpd openssh-server openssh-client curl lftp openssl sshfs

.PHONY: deps build run test test-unit test-san fuzz bench clean

# Installs the packages of the list given that are missing (apt-get, as root or through sudo).
define install-missing
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    SUDO=; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	    $$SUDO apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install-missing,$(DEB_PACKAGES))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@tools/prepare-run.sh $(BUILD) $(RUNDIR)
	@tools/run-demo.sh $(RUNDIR)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-san

test-san: deps
	[ -f $(SANBUILD)/build.ninja ] || cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORNIX_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -L unit

fuzz: deps
	$(call install-missing,$(FUZZ_PACKAGES))
	tests/fuzz/run_fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# BENCH_ROUNDS, BENCH_SIZE (MiB), BENCH_SMALL, BENCH_NAMES and BENCH_CASES shrink the run; see bench/throughput.py.
bench: build
	bench/install_peers.sh $(BENCH_PACKAGES)
	python3 bench/throughput.py $(BUILD)/server/ornixd
	@echo
	@echo "Engine, idle connections (resident memory: rss_idle_MB):"
	$(BUILD)/bench/engine_load_bench --benchmark_counters_tabular=true

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)
