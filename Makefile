# vexmora: the two commands are `make demo` and `make test`; both set up what is missing.
PY ?= 3.11
PYTHONS := 3.10 3.11 3.12 3.13
VENV := .venv-$(PY)
VPY := $(VENV)/bin/python
CPP_BUILD := build/cpp
JOBS ?= 2

.PHONY: all setup system venv build cpptest pytest test test-all demo bench bench-cron bench-python clean
.PHONY: test-cluster bench-claims bench-plus bench-store bench-instr bench-abi valgrind

all: build

system:
	@scripts/setup-system.sh

venv: system
	@scripts/setup-venv.sh "$$(scripts/find-python.sh $(PY))" $(VENV)

setup: venv

# Incremental: scikit-build-core keeps its CMake tree under build/<wheel tag>.
build: venv
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

cpptest: system
	cmake -S . -B $(CPP_BUILD) -DVEXMORA_BUILD_MODULE=OFF -DVEXMORA_BUILD_TESTS=ON >/dev/null
	cmake --build $(CPP_BUILD) -j$(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j$(JOBS)

# Two runs: each folder has a conftest of its own.
pytest: build
	$(VPY) -m pytest -q tests/python
	$(VPY) -m pytest -q tests/plus

test: cpptest pytest test-cluster

# --- vexmora_once: once per tick across processes, on real Redis and PostgreSQL servers ---
# Installs redis-server and postgresql if missing (apt-get, as root; fails otherwise); the
# tests start both on free loopback ports and stop them at the end.
test-cluster: build
	$(VPY) scripts/test_servers.py install
	$(VPY) -m mypy --strict --no-error-summary src/vexmora_once
	$(VPY) -m pytest -q tests/cluster

# The cost of one claim per backend (median, p99) on throw-away loopback servers.
bench-claims: build
	$(VPY) scripts/test_servers.py run -- $(VPY) bench/bench_claims.py
# --- end vexmora_once

# The Python tests under every supported interpreter.
test-all:
	@set -e; for v in $(PYTHONS); do \
	  echo "=== Python $$v"; \
	  $(MAKE) --no-print-directory pytest PY=$$v; \
	done

demo: build
	$(VPY) examples/demo.py

bench-cron: system
	cmake -S . -B build/bench -DVEXMORA_BUILD_MODULE=OFF -DVEXMORA_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench -j$(JOBS) --target cron_bench
	build/bench/cron_bench

# Comparative Python benchmarks (vexmora vs APScheduler and schedule), in their own virtual
# environment bench/.venv; what they measure is in bench/README.md.
bench-python: system valgrind
	@bench/setup.sh
	bench/.venv/bin/python bench/bench_registry.py
	bench/.venv/bin/python bench/bench_firing.py
	bench/.venv/bin/python bench/bench_plus.py
	bench/.venv/bin/python scripts/test_servers.py run -- bench/.venv/bin/python bench/bench_store.py

# What keeping job state costs, per store (starts throw-away Redis and PostgreSQL servers).
bench-store: system
	@bench/setup.sh
	bench/.venv/bin/python scripts/test_servers.py run -- bench/.venv/bin/python bench/bench_store.py

# CPU per run through vexmora_plus against vexmora, and what a listener adds.
bench-plus: system valgrind
	@bench/setup.sh
	bench/.venv/bin/python bench/bench_plus.py

# Instructions per run under callgrind (bench/README.md); the dev build is enough for counts.
bench-instr: build valgrind
	$(VPY) bench/bench_instr.py

# The stable ABI (the wheels) against the full API: per-run instructions, registration, listing.
bench-abi: build valgrind
	$(VPY) bench/bench_abi.py

valgrind: system
	@command -v valgrind >/dev/null || scripts/setup-system.sh valgrind

# The C++ cron benchmark, then the Python ones (one after the other, also under make -j).
bench: bench-cron
	@$(MAKE) --no-print-directory bench-python

clean:
	rm -rf build

# ---- Release files, type stub, user guide -----------------------------------------------
# `make dist` writes the sdist and the auditwheel-repaired wheel of this machine's
# architecture to dist/, and installs nothing but the build's own needs (`make system`, the
# tools venv); `make dist-aarch64` adds the aarch64 wheel, cross-compiled. `make test-dist`
# builds both and tests them in fresh venvs (the wheels with the system's Abseil hidden from
# the loader, which needs root); `make typecheck` checks the stub against the built module
# and runs mypy --strict over examples/ and tests/typing/; `make test-docs` runs every Python
# example of README.md and docs/. Their tools live in $(DIST_VENV).
DIST_PY ?= 3.11
DIST_VENV := .venv-$(DIST_PY)

.PHONY: dist-tools dist dist-aarch64 test-dist typecheck test-docs

dist-tools: system
	@scripts/setup-venv.sh "$$(scripts/find-python.sh $(DIST_PY))" $(DIST_VENV) requirements-dist.txt

# One wheel per architecture serves every Python from 3.10 on (the stable ABI); the oldest
# Python builds this machine's.
DIST_BUILD_PY := 3.10

dist: dist-tools
	@$(MAKE) --no-print-directory venv PY=$(DIST_BUILD_PY)
	scripts/build-dist.sh $(DIST_VENV) .venv-$(DIST_BUILD_PY)

# The aarch64 wheel is cross-compiled against Debian's arm64 Python 3.11 headers and Abseil.
# scripts/setup-arm64.sh (as root) installs them with the cross compiler and qemu: it says
# what it will install before it does, installs only what is missing, holds arm64 libraries
# at the installed amd64 versions where it can, and stops rather than upgrade installed
# packages unless ARM64_UPGRADES=yes. The wheel is tested under qemu in a small arm64 Debian
# made once in ARM64_ROOTFS (it has no Abseil of its own, so the wheel's must be what loads).
ARM64_ROOTFS ?= build/arm64-rootfs
ARM64_UPGRADES ?= no

.PHONY: setup-arm64 arm64-rootfs test-dist-x86_64 test-dist-aarch64

setup-arm64: system
	@VEXMORA_ARM64_UPGRADES=$(ARM64_UPGRADES) scripts/setup-arm64.sh

arm64-rootfs: setup-arm64
	@scripts/arm64-rootfs.sh $(ARM64_ROOTFS)

dist-aarch64: dist-tools setup-arm64
	@$(MAKE) --no-print-directory venv PY=3.11
	scripts/build-arm64.sh $(DIST_VENV) .venv-3.11

# The two halves run side by side (make -j2 test-dist): the emulated one is mostly one
# process, and the other mostly waits for jobs' ticks.
test-dist: dist dist-aarch64
	@$(MAKE) --no-print-directory -j2 --output-sync=target test-dist-x86_64 test-dist-aarch64

test-dist-x86_64:
	$(DIST_VENV)/bin/python -m pytest -q tests/dist

test-dist-aarch64: arm64-rootfs
	scripts/test-arm64.sh $(ARM64_ROOTFS) $(wildcard dist/vexmora-*-manylinux_*_aarch64.whl)

typecheck: dist-tools
	@$(MAKE) --no-print-directory build PY=$(DIST_PY)
	$(DIST_VENV)/bin/python -m mypy.stubtest vexmora
	$(DIST_VENV)/bin/python -m mypy --strict examples tests/typing src/vexmora_plus tests/plus

test-docs: build
	$(VPY) -m pytest -q tests/docs

# ---- hardening: sanitizers, fuzzing, soak ----
# make sanitize: every C++ test under ASan+UBSan, the concurrency tests under TSan, and the
# Python tests against a module built with ASan+UBSan (one interpreter, PY).
# make fuzz: each libFuzzer target for FUZZ_SECONDS; make fuzz-smoke: FUZZ_SMOKE_SECONDS each.
# make soak: one scheduler at about 10,000 runs a second for SOAK_SECONDS (not in CI as is).
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 20
SOAK_SECONDS ?= 600

.PHONY: sanitize sanitize-cpp sanitize-tsan sanitize-python clang fuzz fuzz-smoke soak

clang: system
	@scripts/setup-system.sh clang-14 libclang-rt-14-dev llvm-14  # llvm: readable reports

sanitize: clang
	JOBS=$(JOBS) scripts/sanitize.sh "$$(scripts/find-python.sh $(PY))" cpp tsan python

sanitize-cpp sanitize-tsan sanitize-python: clang
	JOBS=$(JOBS) scripts/sanitize.sh "$$(scripts/find-python.sh $(PY))" $(@:sanitize-%=%)

fuzz: clang
	scripts/fuzz.sh $(FUZZ_SECONDS) $(JOBS)

fuzz-smoke: clang
	scripts/fuzz.sh $(FUZZ_SMOKE_SECONDS) $(JOBS)

soak: build
	$(VPY) bench/soak.py --seconds $(SOAK_SECONDS)
# ---- end of hardening ----
