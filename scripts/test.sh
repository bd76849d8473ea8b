#!/usr/bin/env bash
# Installs what is missing, builds turvek and runs every test twice: a plain
# optimised build, then an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# strace makes a write fail in the result-file tests, which also make small
# ext4, xfs and btrfs disks to fill.
turvek_install_deps cmake make g++ pkg-config libopenblas-dev libgtest-dev libbenchmark-dev \
  strace e2fsprogs xfsprogs btrfs-progs

jobs=$(nproc)
# Many test processes run at once; one BLAS thread each keeps them from
# fighting over the cores.
export OPENBLAS_NUM_THREADS=1

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTURVEK_BENCHMARKS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTURVEK_SANITIZE=ON
cmake --build build-san -j"$jobs"
(cd build-san && ctest --output-on-failure -j"$jobs")
