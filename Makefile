# The project's commands. `make deps` is the only place that lists Debian packages.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PACKAGES := \
	build-essential cmake ninja-build pkg-config git ccache \
	libsdl2-dev libx11-dev libxext-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev \
	qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-connectivity-dev qtkeychain-qt6-dev libssl-dev zlib1g-dev libqrencode-dev \
	nlohmann-json3-dev libsystemd-dev \
	adb ffmpeg xvfb xauth xdotool x11-utils imagemagick libgl1-mesa-dri dbus dbus-x11 \
	busybox-static uidmap adwaita-icon-theme libxcb1-dev \
	googletest libgtest-dev libgmock-dev \
	python3 python3-dbusmock python3-gi \
	gnome-keyring zbar-tools shellcheck \
	mpv clang-14 libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps test demo bench fuzz fuzz-smoke configure-test configure-release clean

# `make fuzz 600`: the number after fuzz is the time per target in seconds (default 60).
ifeq (fuzz,$(firstword $(MAKECMDGOALS)))
FUZZ_SECONDS := $(word 2,$(MAKECMDGOALS))
ifneq ($(FUZZ_SECONDS),)
$(eval $(FUZZ_SECONDS):;@:)
endif
endif
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5

deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(PACKAGES) 2>/dev/null \
		| awk '$$NF=="installed"{print $$1}' | sort > /tmp/.bm-installed.$$$$; \
		for p in $(PACKAGES); do grep -qx "$$p" /tmp/.bm-installed.$$$$ || echo $$p; done; \
		rm -f /tmp/.bm-installed.$$$$); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		$(SUDO) apt-get update && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build/test/build.ninja: CMakeLists.txt
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBM_SANITIZE=ON -DBM_WERROR=ON

build/fuzz/build.ninja: CMakeLists.txt
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DBM_FUZZ=ON -DBM_TESTS=OFF

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

# A test that fails is run again, up to three times in all: end-to-end runs share one machine's
# timing with every other test; one that fails each time still fails the run.
test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && xvfb-run -a -s "-screen 0 1920x1080x24" \
		dbus-run-session -- ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:3
	$(MAKE) --no-print-directory fuzz-smoke

# Every fuzz target over its seeds, then a few seconds of fuzzing: a target that no longer
# builds or crashes at once fails the run. One process per target.
fuzz-smoke: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	FUZZ_WORKERS=1 ./fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	./fuzz/run.sh build/fuzz $(or $(FUZZ_SECONDS),60)

demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	./tools/demo.sh build/release

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	./bench/run.sh build/release

clean:
	rm -rf build
