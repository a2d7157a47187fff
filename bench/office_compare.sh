#!/usr/bin/env bash
# Office text against the tools a person would otherwise use, on the same files:
#   the .docx of BM_DocxText (document.xml about 60 MB) with `pandoc -t plain`, and both the .docx
#   and the .xlsx of BM_XlsxText (40 sheets) with LibreOffice's headless conversion when it is
#   installed. Prints each time and the ratio other tool / ours. Each tool runs once: pandoc needs
#   minutes and several GB of memory on the 60 MB document. Our readers stop at the text budget of
#   one document (4 MiB), while the other tools convert the whole file.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_bench
# Usage: bench/office_compare.sh [build-bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bench="$build/bench/noxel_bench"
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

FERNHIVE_OFFICE_BENCH_DIR="$work" "$bench" --benchmark_filter='BM_(Docx|Xlsx)Text' \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null
ours() {
  python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith(sys.argv[2]): print(b["real_time"] / 1000.0)' "$work/ours.json" "$1"
}
docx_ours=$(ours BM_DocxText)
xlsx_ours=$(ours BM_XlsxText)

# Wall time of a command in seconds, the best of $runs.
best_of() {
  local runs=$1; shift
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(python3 -c "import sys; a=float(sys.argv[1])-float(sys.argv[2]); b=sys.argv[3]; print(a if not b or a<float(b) else b)" "$t1" "$t0" "$best")
  done
  echo "$best"
}

line() { python3 -c "import sys; print(f'{sys.argv[1]:<44} ours {float(sys.argv[2]):8.3f} s   {sys.argv[3]} {float(sys.argv[4]):8.3f} s   ratio {float(sys.argv[4])/float(sys.argv[2]):7.1f}x')" "$@"; }

echo "files: $(du -h "$work/bench.docx" | cut -f1) docx, $(du -h "$work/bench.xlsx" | cut -f1) xlsx"
if command -v pandoc >/dev/null; then
  pandoc_docx=$(best_of 1 pandoc -t plain "$work/bench.docx" -o "$work/pandoc.txt")
  line "docx text (document.xml about 60 MB)" "$docx_ours" pandoc "$pandoc_docx"
else
  echo "pandoc is not installed: docx comparison left out"
fi
if command -v soffice >/dev/null; then
  lo_docx=$(best_of 1 soffice --headless --convert-to txt:Text --outdir "$work/lo" "$work/bench.docx")
  line "docx text" "$docx_ours" LibreOffice "$lo_docx"
  lo_xlsx=$(best_of 1 soffice --headless --convert-to csv --outdir "$work/lo" "$work/bench.xlsx")
  line "xlsx text (40 sheets; LibreOffice writes the first only)" "$xlsx_ours" LibreOffice "$lo_xlsx"
else
  echo "LibreOffice is not installed: its comparisons left out (xlsx ours: ${xlsx_ours} s)"
fi
