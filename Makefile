# make run    set everything up and start Quenwix with its page
# make test   set everything up and pass every test
# make bench  the benchmarks
# make release  Quenwix with its page built in (build/release/quenwix)
# make package  the installers, with the page built in: build/release/packages/quenwix_*.deb,
#               build/windows-release/packages/quenwix-*-win64.exe (NSIS) and .zip
.PHONY: setup build page release windows package fuzz run test bench clean

setup:
	@scripts/setup

# The speech engine the packages carry, and the built program finds beside it.
engine = -DQUENWIX_ENGINE_DIR="$$(scripts/engine $(1))"

build: setup
	@cmake --preset linux $(call engine,linux) >/dev/null
	@cmake --build --preset linux

page: setup
	@npm --prefix web run --silent build

release: page
	@cmake --preset release >/dev/null
	@cmake --build --preset release

windows: setup
	@cmake --preset windows-cross >/dev/null
	@cmake --build --preset windows-cross

package: release
	@cmake --preset release $(call engine,linux) >/dev/null
	@cmake --build --preset release -j2 --target package
	@cmake --preset windows-cross -B build/windows-release -DQUENWIX_EMBED_PAGE=ON -DQUENWIX_TESTS=OFF \
	  $(call engine,windows) >/dev/null
	@cmake --build build/windows-release -j2 --target package

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

run: build
	@scripts/run

test: build page windows fuzz package
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf build dist
