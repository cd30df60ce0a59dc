# What the install and package checks share; sourced. A check script calls fail for each
# failed check, skip when it cannot run here, and finish at its end.
SKIPPED=77
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {
  echo "SKIPPED: $*"
  exit $SKIPPED
}

# Exits 1 if any check failed, else 0.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
