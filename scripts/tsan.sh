# Sourced by scripts/test --tsan: runs ctest on the ThreadSanitizer build and fails when
# any process reported a race, including the registry binaries the end-to-end tests start
# (their reports never reach ctest's output otherwise).

tsan_run() {
  local build=$1
  shift
  local reports
  reports=$(mktemp -d /tmp/registry-tsan.XXXXXX)
  # Every report goes to a file named after the process; exitcode makes a test binary
  # with a report fail even when its tests passed.
  export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp log_path=$reports/race second_deadlock_stack=1 exitcode=66 ${TSAN_OPTIONS:-}"

  # Kernels with 32 bits of mmap randomness place mappings where ThreadSanitizer's shadow
  # memory must go; without address randomisation it starts.
  local run=()
  local probe
  probe=$("$build/common/ctx/common_ctx_test" --gtest_list_tests 2>&1 >/dev/null; cat "$reports"/race.* 2>/dev/null || true)
  rm -f "$reports"/race.*
  if grep -q "unexpected memory mapping" <<<"$probe"; then
    echo "test: ThreadSanitizer needs address randomisation off here: running under setarch -R" >&2
    run=(setarch "$(uname -m)" -R)
  fi

  local status=0
  local started=$SECONDS
  echo "test: running ctest under ThreadSanitizer" >&2
  # The build registers only the test binaries of REGISTRY_TSAN_TESTS (cmake/Registry.cmake).
  # ThreadSanitizer slows code five to fifteen times, which a few tests built around short
  # timeouts can feel; a test that fails gets a second run. A race still fails the stage:
  # its report stays in the reports folder, whichever run wrote it.
  # LoggerTest.SamplingWritesNoticesForDroppedRecords counts records within a one-second
  # sampling tick of the wall clock, and capturing error stack traces under ThreadSanitizer
  # takes longer than that tick: it runs in the AddressSanitizer suite only.
  "${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 \
    --repeat until-pass:2 -E '^LoggerTest\.SamplingWritesNoticesForDroppedRecords$' "$@" || status=$?
  echo "test: ThreadSanitizer tests took $((SECONDS - started)) s" >&2

  local found=("$reports"/race.*)
  if [ -e "${found[0]}" ]; then
    echo "test: ThreadSanitizer reports from ${#found[@]} process(es):" >&2
    for f in "${found[@]}"; do
      echo "---- $f" >&2
      cat "$f" >&2
    done
    status=1
  fi
  rm -rf "$reports"
  return $status
}
