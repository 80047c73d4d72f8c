# make run    set everything up and start Quenwix with its page
# make test   set everything up and pass every test
# make bench  the benchmarks
.PHONY: setup build windows fuzz run test bench clean

setup:
	@scripts/setup

build: setup
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux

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
