# The developer's entry points. Each one installs what is missing first.
.PHONY: deps build build-asan test test-release test-asan run bench clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan

# Every test: the release build's, then the sanitizer build's, inside a private X display,
# window manager and session bus with an unlocked keyring.
test: build build-asan
	./scripts/with-desktop ctest --preset release
	./scripts/with-desktop ctest --preset asan
	@if [ -x scripts/test-extra ]; then ./scripts/with-desktop ./scripts/test-extra; fi

test-release: build
	./scripts/with-desktop ctest --preset release

run: build
	./scripts/run-demo

bench: build
	./scripts/run-bench

clean:
	rm -rf build
