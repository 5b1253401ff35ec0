#!/usr/bin/env bash
# Checks the Debian package with lintian and fails on any error. Usage:
#   lint-package.sh [PACKAGE.deb | BUILD_DIR]
# A build directory (default build/) gets its package made first
# (scripts/package.sh). Warnings that remain are explained in the README.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-build}
if [ -f "$target" ]; then
  deb=$target
else
  deb=$(bash scripts/package.sh "$target")
fi
# lintian's own exit status depends on its --fail-on setting; the counts
# below are what decides.
report=$(lintian --tag-display-limit 0 --display-info --fail-on none "$deb" 2>&1)
printf '%s\n' "$report"
count() { grep -c "^$1: " <<<"$report" || true; }
errors=$(count E) warnings=$(count W) infos=$(count I)
echo "lint-package.sh: $(basename "$deb"): $errors errors, $warnings warnings, $infos infos"
[ "$errors" -eq 0 ]
