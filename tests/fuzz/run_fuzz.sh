#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each for a bounded time (jobs at once), keeps
# what each finds in a working corpus, saves crashing inputs under
# tests/fuzz/<name>/crashes/ with the commands that replay them, and prints the
# runs and coverage of every target. Exits 1 when any target failed.
#   run_fuzz.sh [build folder] [seconds per target] [jobs] [target names...]
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-4}
shift $(( $# < 3 ? $# : 3 ))
mkdir -p "$build"
build=$(cd "$build" && pwd)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORNIX_FUZZ=ON -DORNIX_BUILD_PANEL=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" || exit 1
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets || exit 1

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$src"/tests/fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); names+=("$n"); done
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its log in $build/fuzz-logs/<name>.log, its status in <name>.status.
fuzz_one() {
  local name=$1 exe="$build/tests/fuzz/${1}_fuzz"
  local corpus="$build/fuzz-corpus/$name" crashes="$src/tests/fuzz/$name/crashes"
  mkdir -p "$corpus" "$crashes" "$build/fuzz-logs"
  "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$src/tests/fuzz/$name/seeds" \
    > "$build/fuzz-logs/$name.log" 2>&1
  echo $? > "$build/fuzz-logs/$name.status"
}

before=$(find "$src"/tests/fuzz/*/crashes -type f 2>/dev/null | sort)
running=0
for name in "${names[@]}"; do
  if [ ! -x "$build/tests/fuzz/${name}_fuzz" ]; then echo "no fuzz target named $name"; exit 1; fi
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

failed=0
printf '%-18s %12s %8s %8s %8s  %s\n' target runs cov ft corpus result
for name in "${names[@]}"; do
  log="$build/fuzz-logs/$name.log"
  status=$(cat "$build/fuzz-logs/$name.status")
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=clean
  if [ "$status" != 0 ]; then result="FAILED (exit $status, log $log)"; failed=1; fi
  printf '%-18s %12s %8s %8s %8s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done

after=$(find "$src"/tests/fuzz/*/crashes -type f 2>/dev/null | sort)
new=$(comm -13 <(echo "$before") <(echo "$after") | sed '/^$/d')
if [ -n "$new" ]; then
  echo
  echo "Saved inputs (make test replays them too); to replay one:"
  while read -r file; do
    name=$(basename "$(dirname "$(dirname "$file")")")
    echo "  $build/tests/fuzz/${name}_fuzz $file"
  done <<<"$new"
fi
exit $failed
