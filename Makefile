# make run    set everything up and start Quenwix with its page
# make test   set everything up and pass every test
# make bench  the benchmarks
# make release  Quenwix with its page built in (build/release/quenwix)
.PHONY: setup build page release windows fuzz run test bench clean

setup:
	@scripts/setup

build: setup
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux

page: setup
	@npm --prefix web run --silent build

release: page
	@cmake --preset release >/dev/null
	@cmake --build --preset release

windows: setup
	@cmake --preset windows-cross >/dev/null
	@cmake --build --preset windows-cross

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

run: build
	@scripts/run

test: build windows fuzz
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf build dist
