# The two entry points of a fresh machine:
#   make run   installs what is missing, builds the library and runs the example host
#              on the bundled jobs: a REML fit of the variety trial (variance components,
#              Wald tests with denominator df, variety predictions with their SEDs), an
#              animal model on a pedigree file (heritability with its SE, the first
#              breeding values), and the inverse relationship matrix of a small pedigree
#   make test  installs what is missing, builds with ASan+UBSan and runs all tests
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-asan bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build
	build/release/examples/tarvex_example_host examples/example_field_trial_job.json
	build/release/examples/tarvex_example_host examples/example_animal_job.json
	build/release/examples/tarvex_example_host examples/example_pedigree_job.json

# Line tables only (-g1): the sanitizers' reports still name file and line,
# and the objects, the links and the build directory are much smaller.
# -Og: every sanitizer check is kept, the library compiles in less than half
# the time of -O2 (the build is most of the test command's time), and the
# tests run nearly as fast, since their fits are small; its floating point
# is the same, since no level here reorders or fuses operations. The
# benchmarks and the release library keep their own optimisation. The
# benchmarks are compiled here too (not run), so one that no longer builds
# fails the tests.
build-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_BENCH=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
	cmake --build build/asan -j $(JOBS)

test: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF -DTARVEX_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
