# The project's commands. `make deps` is the only place that lists Debian packages.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PACKAGES := \
	build-essential cmake ninja-build pkg-config git ccache \
	libsdl2-dev libx11-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev \
	qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-connectivity-dev qtkeychain-qt6-dev libssl-dev zlib1g-dev libqrencode-dev \
	nlohmann-json3-dev \
	adb ffmpeg xvfb xauth xdotool x11-utils imagemagick libgl1-mesa-dri dbus dbus-x11 \
	busybox-static uidmap \
	googletest libgtest-dev libgmock-dev \
	python3 python3-dbusmock python3-gi \
	gnome-keyring zbar-tools \
	shellcheck

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps test demo bench configure-test configure-release clean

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

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && xvfb-run -a -s "-screen 0 1920x1080x24" \
		dbus-run-session -- ctest --output-on-failure -j $(JOBS) --timeout 600

demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	./tools/demo.sh build/release

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	./bench/run.sh build/release

clean:
	rm -rf build
