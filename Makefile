# Front door. `make test` on a fresh Debian machine installs what is missing,
# builds and runs every test; `make build` leaves build/kelvora-tools.

# SANITIZE=address,undefined (or thread) builds and tests under the sanitizers
# in a build folder of its own.
SANITIZE ?=
ifneq ($(SANITIZE),)
BUILD_DIR ?= build-san-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_SANITIZE=$(SANITIZE)
else
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
comma := ,

DEB_PACKAGES := build-essential cmake ninja-build pkg-config git \
	libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev dpkg-dev python3 \
	libzip-dev zlib1g-dev libboost-dev googletest libgtest-dev libgmock-dev \
	libspdlog-dev openssl osslsigncode zip curl chromium strace

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Debian's npm, unless an npm is there already (some Node.js packages bring
# their own).
NPM_PACKAGE := $(if $(shell command -v npm),,npm)

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := config response query setup_form
# Each target is one task: as many run side by side as there are cores.
FUZZ_JOBS ?= $(shell nproc)
FUZZ_FLAGS := -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_FUZZ=ON -DBUILD_TESTING=OFF

WIN_DIR ?= build-windows
WIN_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/mingw/toolchain.cmake \
	-DKELVORA_DEPS_PREFIX=$(CURDIR)/$(WIN_DIR)/deps
WIN_DEB_PACKAGES := g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev perl python3 wine wine64 \
	nsis osslsigncode openssl xvfb xauth

# make release [VERSION=1.2.0] [SETTINGS=deployment.cmake CONFIG=deployment.json
#               SIGN_CERT=cert.pem SIGN_KEY=key.pem [SIGN_CHAIN=chain.pem] | SIGN_PKCS12=cert.p12 [SIGN_PASS_FILE=file]]
#               [PUBLISHED=v1.1.0: refused unless the version sorts after it]
RELEASE_DIR ?= build-release
RELEASE_ARGS = --out $(RELEASE_DIR) $(if $(VERSION),--version $(VERSION)) $(if $(SETTINGS),--settings $(SETTINGS)) \
	$(if $(CONFIG),--config $(CONFIG)) $(if $(SIGN_CERT),--sign-cert $(SIGN_CERT)) $(if $(SIGN_KEY),--sign-key $(SIGN_KEY)) \
	$(if $(SIGN_CHAIN),--sign-chain $(SIGN_CHAIN)) $(if $(SIGN_PKCS12),--sign-pkcs12 $(SIGN_PKCS12)) \
	$(if $(SIGN_PASS_FILE),--sign-pass-file $(SIGN_PASS_FILE)) $(if $(PUBLISHED),--published $(PUBLISHED))

.PHONY: all deps build test bench demo fuzz windows-deps windows test-windows release format-check clean

all: build

# Installs those of the Debian packages $(1) that dpkg does not report as
# installed (idempotent: apt is asked only when something is missing).
define apt_install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# Configures the build folder $(1) with the CMake options $(2) when it has
# no build files yet, or was configured with other options (so a changed
# option always takes effect).
define configure
	@if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.cmake-flags 2>/dev/null)" != "$(2)" ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) && printf '%s' "$(2)" > $(1)/.cmake-flags; \
	fi
endef

deps:
	$(call apt_install_missing,$(DEB_PACKAGES))
	@# Bootstrap's dist files (embedded) and the page tests' browser driver,
	@# exactly as package-lock.json pins them.
	$(call apt_install_missing,nodejs $(NPM_PACKAGE))
	@if ! npm ls --omit=optional >/dev/null 2>&1; then npm ci --no-audit --no-fund; fi

# libcurl and cpp-httplib, taken once from Debian's source packages into a
# cache outside the clone and linked as $(BUILD_DIR)/deps.
# A build folder is configured again when CMAKE_FLAGS differ from the ones
# it was configured with.
# BUILD_TARGETS: only these (the demo builds its two programs, not the tests).
BUILD_TARGETS ?=
build: deps
	tools/linux/build-deps.sh $(BUILD_DIR)
	tools/deps/check-built.sh $(BUILD_DIR)/deps
	$(call configure,$(BUILD_DIR),$(CMAKE_FLAGS))
	cmake --build $(BUILD_DIR) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

test: build
	cd $(BUILD_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  TSAN_OPTIONS=suppressions=$(CURDIR)/tools/tsan.supp \
	  ctest --output-on-failure -j2 --timeout 600

BENCHES := log_bench prune_bench transfer_bench upload_bench error_bench idle_bench

# Runs every benchmark (each compares with its reference in one run) and
# prints one table of their figures and goals.
bench: build
	cmake --build $(BUILD_DIR) --target $(BENCHES)
	@: > $(BUILD_DIR)/bench.log
	@for b in $(BENCHES); do \
	  echo "== $$b"; \
	  $(BUILD_DIR)/bench/$$b > $(BUILD_DIR)/bench-$$b.log 2>&1 || echo "$$b failed (status $$?)"; \
	  grep -v '^row' $(BUILD_DIR)/bench-$$b.log; grep '^row' $(BUILD_DIR)/bench-$$b.log >> $(BUILD_DIR)/bench.log; \
	done
	@echo; printf '%-58s %9s %8s %8s\n' measure value goal verdict
	@awk -F'\t' '{printf "%-58s %9s %8s %8s\n", $$2, $$3, $$4, $$5}' $(BUILD_DIR)/bench.log

# DEMO_PORT=18443: the demo service's port. (The build installs what is
# missing.)
demo:
	$(MAKE) build BUILD_TARGETS="kelvora-tools kelvora-demo-service"
	@# Ctrl-C is how the demo ends: its status (130) is no failure.
	BUILD_DIR=$(abspath $(BUILD_DIR)) tools/demo.sh || [ $$? -eq 130 ]

# Builds the libFuzzer targets with clang-19 and runs each for FUZZ_SECONDS
# over the seeds in fuzz/corpus (new finds stay in $(FUZZ_DIR)/corpus),
# FUZZ_JOBS of them at a time.
fuzz: deps
	$(call apt_install_missing,clang-19 libclang-rt-19-dev)
	tools/linux/build-deps.sh $(FUZZ_DIR)
	tools/deps/check-built.sh $(FUZZ_DIR)/deps
	$(call configure,$(FUZZ_DIR),$(FUZZ_FLAGS))
	cmake --build $(FUZZ_DIR) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@echo "fuzzing $(FUZZ_TARGETS) for $(FUZZ_SECONDS) s each, $(FUZZ_JOBS) at a time"
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(FUZZ_JOBS) -I{} sh -c 'mkdir -p $(FUZZ_DIR)/corpus/{} && \
	  $(FUZZ_DIR)/fuzz/{}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus/{} fuzz/corpus/{} 2>$(FUZZ_DIR)/{}.log || { echo "{} failed:"; tail -40 $(FUZZ_DIR)/{}.log; exit 1; }'
	@for t in $(FUZZ_TARGETS); do \
	  echo "$$t:"; grep -E "stat::number_of_executed_units|stat::peak_rss" $(FUZZ_DIR)/$$t.log; \
	done

# The Windows program, cross-built with mingw-w64 against libraries built from
# Debian's source packages (cached under ~/.cache/kelvora-tools).
windows-deps: deps
	$(call apt_install_missing,$(WIN_DEB_PACKAGES))
	tools/mingw/build-deps.sh $(WIN_DIR)
	tools/deps/check-built.sh $(WIN_DIR)/deps

windows: windows-deps
	$(call configure,$(WIN_DIR),$(WIN_FLAGS))
	cmake --build $(WIN_DIR) --target kelvora-tools

# Builds the Windows test programs and runs them under Wine.
# The installer's test takes the release of `make release` as v1 and builds
# a later v2 (same signer, in the same build folder: only the version differs).
test-windows: windows
	cmake --build $(WIN_DIR)
	$(MAKE) release DEPS_DONE=1
	@mkdir -p $(WIN_DIR)/releases
	ln -sfn $(abspath $(RELEASE_DIR)) $(WIN_DIR)/releases/v1
	release/release.sh --out $(WIN_DIR)/releases/v2 --build $(RELEASE_DIR)/cmake --version 99.0.0 \
	  --sign-cert $(RELEASE_DIR)/dev-signing/codesign.pem --sign-key $(RELEASE_DIR)/dev-signing/codesign.key \
	  --sign-chain $(RELEASE_DIR)/dev-signing/ca.pem
	tools/mingw/run-tests.sh $(WIN_DIR)

# The signed Windows program, its installer and the update site's files in
# $(RELEASE_DIR) (release/release.sh says what each input does).
# DEPS_DONE=1: the caller has installed what is missing (make test-windows).
release: $(if $(DEPS_DONE),,deps)
	$(call apt_install_missing,$(WIN_DEB_PACKAGES))
	release/release.sh $(RELEASE_ARGS)

# The product code, its tests, benchmarks, fuzz targets and test service as
# clang-format 19 (the fuzz builds' LLVM) lays them out;
# `make format-check FIX=1` rewrites the files that differ.
PRODUCT_FOLDERS := $(shell grep '^[a-z]' cmake/product-folders.txt)
FORMAT_FILES = $(shell git ls-files $(foreach d,$(PRODUCT_FOLDERS) tests bench fuzz tools/service,'$(d)/*.cc' '$(d)/*.h'))
format-check:
	$(call apt_install_missing,clang-format-19)
	@echo "clang-format-19 on $(words $(FORMAT_FILES)) files"
	@clang-format-19 $(if $(FIX),-i,--dry-run --Werror) $(FORMAT_FILES)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(WIN_DIR) $(RELEASE_DIR) build-san-*
