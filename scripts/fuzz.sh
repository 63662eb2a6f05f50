#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz and fuzzes each (all at once,
# one process each).
#   fuzz.sh SECONDS   explores for SECONDS from a random seed, starting from the seeds (tests/fuzz/corpus/<target>
#                     and the test fixtures named in tests/fuzz/CMakeLists.txt) and the corpus earlier runs grew in
#                     build-fuzz/corpus (`make fuzz FUZZ_SECONDS=...`).
#   fuzz.sh --check   the short run of `make test`: a fixed seed, a fixed number of runs per target and the seeds
#                     alone, so that every machine makes the same inputs and a clean clone's result repeats (a
#                     slower machine stops at the time ceiling, within the same sequence).
# A crash or a hang fails the run and leaves its input in build-fuzz/crashes/<target>/: mend the fault, then add
# that file to tests/fuzz/corpus/<target>/, where the test trees replay it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
if [ "${1:-}" = --check ]; then check=true; seconds=90; else seconds=${1:-20}; fi
tree=${FUZZ_TREE:-build-fuzz}
jobs=${JOBS:-$(nproc)}

CXX=clang++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null
cmake --build "$tree" -j "$jobs" --target fuzz_targets

targets=(request mdx cube_script template)
# Runs of each target in --check mode: about 20 s each on this project's CI machine.
declare -A check_runs=([request]=100000 [mdx]=4000 [cube_script]=2500 [template]=100000)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QUORVAN_SQL_PARSER=off
corpora=corpus
$check && corpora=check-corpus
pids=()
for t in "${targets[@]}"; do
    crashes="$tree/crashes/$t"
    if $check; then
        corpus="$tree/$corpora/$t"
        rm -rf "$corpus"
        mode=(-seed=1 -runs="${check_runs[$t]}")
    else
        corpus="$tree/$corpora/$t"
        mode=()
    fi
    mkdir -p "$corpus" "$crashes"
    # Seeds join the working corpus by content, so reruns neither duplicate nor lose them.
    while IFS= read -r seed; do
        [ -n "$seed" ] || continue
        if [ -d "$seed" ]; then files=("$seed"/*); else files=("$seed"); fi
        for f in "${files[@]}"; do
            [ -f "$f" ] && cp "$f" "$corpus/seed-$(sha1sum < "$f" | cut -c1-16)"
        done
    done < "$tree/fuzz-seeds/$t"
    "$tree/tests/fuzz/fuzz_$t" "$corpus" "${mode[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$crashes/" -print_final_stats=1 > "$tree/fuzz-$t.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$tree/fuzz-$t.log" | grep -o '[0-9]*$' || echo "?")
        cov=$(grep -o 'cov: [0-9]*' "$tree/fuzz-$t.log" | tail -1 | grep -o '[0-9]*' || echo "?")
        echo "fuzz $t: $runs runs, coverage $cov edges, $(ls "$tree/$corpora/$t" | wc -l) corpus inputs"
    else
        status=1
        echo "fuzz $t: FAILED; the input is in $tree/crashes/$t/, the log in $tree/fuzz-$t.log:"
        grep -A30 -m1 -E '^==[0-9]+==|runtime error|deadly signal|uncaught exception|libFuzzer: timeout' \
            "$tree/fuzz-$t.log" || tail -40 "$tree/fuzz-$t.log"
    fi
done
exit $status
