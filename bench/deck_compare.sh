#!/usr/bin/env bash
# A PowerPoint deck against pandoc -t pptx, whole programs on the same generated Markdown: 120
# slides (and 250), the sections taking turns at bullet points, wrapped paragraphs and a six-column
# table. noxel_deck (Markdown to the document model, the layout script in the bounded JavaScript
# engine, the checked file written) and pandoc run in turn; the medians of wall and CPU time, the
# peak memory and the ratios ours / pandoc are printed (below 1: ours is faster or smaller).
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_deck
#   bench/deck_compare.sh [build-bench] [runs]
#
# pandoc comes from Debian's package of that name (apt-get install pandoc), needed for this
# comparison only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
ours="$build/bench/noxel_deck"
[ -x "$ours" ] || { echo "no $ours: build the target noxel_deck first" >&2; exit 2; }
command -v pandoc >/dev/null || { echo "pandoc is not installed (apt-get install pandoc)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each run writes a new file: the deck is only ever saved as a new file.
cat > "$work/ours.sh" <<EOF
#!/bin/sh
rm -f "$work/ours.pptx" && exec "$(realpath "$ours")" "\$1" "$work/ours.pptx"
EOF
chmod +x "$work/ours.sh"

for slides in 120 250; do
  md="$work/deck$slides.md"
  "$ours" --markdown "$slides" "$md"
  python3 bench/compare_runs.py "$runs" "$slides slides ($(wc -c < "$md") bytes of Markdown)" -- "$work/ours.sh" "$md" \
    -- pandoc -- pandoc -f gfm -t pptx "$md" -o "$work/pandoc.pptx"
  echo "  files: ours $(wc -c < "$work/ours.pptx") bytes, pandoc $(wc -c < "$work/pandoc.pptx") bytes"
done
