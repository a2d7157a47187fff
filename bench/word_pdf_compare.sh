#!/usr/bin/env bash
# Markdown to .docx against pandoc on the same file (the report of about 50 pages with tables of
# BM_WordFromMarkdown), and Markdown to PDF through Typst (BM_PdfThroughTypst). Prints each time and
# the ratio pandoc / ours; pandoc runs five times and its best time counts.
# Needs a benchmark build (and Typst in its shell/binaries, placed there by scripts/setup with
# BUILD_DIR=build-bench, or FERNHIVE_TYPST set):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_bench
# Usage: bench/word_pdf_compare.sh [build-bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bench="$build/bench/noxel_bench"
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

FERNHIVE_WORDPDF_BENCH_DIR="$work" "$bench" --benchmark_filter='BM_(WordFromMarkdown|PdfThroughTypst)' \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null
ours() {
  python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith(sys.argv[2]):
        print(b.get("error_message") or b["real_time"] / 1000.0)' "$work/ours.json" "$1"
}
word_ours=$(ours BM_WordFromMarkdown)
pdf_ours=$(ours BM_PdfThroughTypst)

echo "markdown: $(wc -c < "$work/bench.md") bytes; our docx: $(wc -c < "$work/ours.docx") bytes"
if command -v pandoc >/dev/null; then
  best=""
  for _ in 1 2 3 4 5; do
    t0=$(date +%s.%N)
    pandoc -f gfm -t docx "$work/bench.md" -o "$work/pandoc.docx"
    t1=$(date +%s.%N)
    best=$(python3 -c "import sys; a=float(sys.argv[1])-float(sys.argv[2]); b=sys.argv[3]; print(a if not b or a<float(b) else b)" "$t1" "$t0" "$best")
  done
  python3 -c "import sys; o=float(sys.argv[1]); p=float(sys.argv[2]); print(f'markdown -> docx    ours {o:8.4f} s   pandoc {p:8.4f} s   ratio {p/o:7.1f}x')" "$word_ours" "$best"
else
  echo "pandoc is not installed: markdown -> docx ours ${word_ours} s"
fi
echo "markdown -> pdf through typst: ${pdf_ours} s"
