#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test. Run as root. The PostgreSQL
# tests make a cluster of their own for each run and remove it after; the machine's are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
# Again under AddressSanitizer and UndefinedBehaviorSanitizer. The demo's and the deployment's
# tests are left out: they check the scripts and README.md's configurations, which the first run has
# just checked, and their web servers do not hand the sanitizers' settings to the programs.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_WERROR=ON
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -E '^(demo|deploy)_'
