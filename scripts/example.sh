#!/usr/bin/env bash
# Builds turvek and inverts the 2D T1-T2 example (examples/t1t2_2d.dat).
# The results go to out/: t1t2.distr (the distribution) and t1t2.decay (the
# measured and fitted signal).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# The default configure also sets up the tests, so GoogleTest is needed to
# configure even though only the program is built here.
turvek_install_deps cmake make g++ pkg-config libopenblas-dev libgtest-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target turvek

mkdir -p out
./build/turvek --output=out/t1t2 examples/t1t2_2d.dat

echo
echo "Results: out/t1t2.distr (T1-T2 distribution), out/t1t2.decay (data and fit)"
echo "True peak positions of the example: examples/true_peaks.txt"
