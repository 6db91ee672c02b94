#!/usr/bin/env bash
# Runs the full environment sweep (every member, log-spaced values of both signs, every earlier
# state, placement and stage) in one shard per core and sums up its outcomes.
#   scripts/environment_sweep.sh [output folder]   (default: a new temporary folder)
# Each shard writes shard-<n>.tsv (member, value, before, placement, stage, outcome, rpm, fault,
# wall ratio); the summary counts outcomes per member, stage and placement and lists every row
# whose outcome is neither turns nor refused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/env.sh"
out="${1:-$(mktemp -d)}"
mkdir -p "$out"
rm -f "$out"/shard-*.tsv

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target mock_tests >/dev/null

shards="$(nproc)"
pids=()
for ((i = 0; i < shards; i++)); do
  VELA_SWEEP=full VELA_SWEEP_OUT="$out/shard-$i.tsv" GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
    "$root/build/release/tests/cpp/mock/mock_tests" --gtest_filter='*EnvironmentSweep*' >"$out/shard-$i.log" 2>&1 </dev/null &
  pids+=("$!")
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || echo "a shard failed (a harness failure, not an outcome): see $out/shard-*.log" >&2

cat "$out"/shard-*.tsv >"$out/sweep.tsv"
echo "rows: $(wc -l <"$out/sweep.tsv"), in $out/sweep.tsv"
# One column per outcome, in this order; keys sorted by member, stage, placement.
awk -F'\t' -v order="turns refused unanswered held reverses nan runaway crawl" '
  BEGIN { n = split(order, names, " ") }
  { key = $1 "\t" $5 "\t" $4; if (!(key in seen)) { seen[key] = 1; keys[++m] = key } count[key, $6]++ }
  END {
    printf "member\tstage\tplacement"
    for (i = 1; i <= n; i++) printf "\t%s", names[i]
    printf "\n"
    for (k = 1; k <= m; k++) {
      printf "%s", keys[k]
      for (i = 1; i <= n; i++) printf "\t%d", count[keys[k], names[i]]
      printf "\n"
    }
  }' <(sort -t $'\t' -k1,1 -k5,5 -k4,4 "$out/sweep.tsv") | column -t -s $'\t'
echo
echo "rows neither turning nor refused:"
awk -F'\t' '$6 != "turns" && $6 != "refused"' "$out/sweep.tsv" | sort | column -t -s $'\t'
exit "$failed"
