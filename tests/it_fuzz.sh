#!/usr/bin/env bash
# Runs every fuzz target for 30 seconds (TW_FUZZ_SECONDS to change) from the committed seeds.
# Fails on any crash, broken check, leak or hang. Skipped in the sanitizer run, which has its
# own instrumented build, and where clang is missing.
set -euo pipefail
src="${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
if [ -n "${TW_SANITIZER_RUN:-}" ]; then
  echo "skipped in the sanitizer run"
  exit 77
fi
if ! command -v clang++ >/dev/null; then
  echo "clang++ missing: skipped"
  exit 77
fi
if ! "$src/scripts/fuzz" -t "${TW_FUZZ_SECONDS:-30}"; then
  exit 1
fi
