#!/usr/bin/env bash
# PDF text against pdftotext, whole programs on the same generated files: a PDF of about 224 pages
# and one of about 4,600 pages (prose, a rule and a table per chapter, written by Typst as the
# program's own client documents are, so every page draws and uses the embedded colour profile).
#
# First the text is checked: our pages must be byte for byte what pdftotext -layout writes (the same
# reader and layout), and what the reader gives for each page alone (noxel_pdf_text --check). A
# source's text stops at the text budget every reader keeps (4 MiB), so for the large file the
# pages before the cut must be pdftotext's, the page it falls on the start of pdftotext's, and the
# pages after it empty. Then noxel_pdf_text (reading the file where it lies, in pieces, as the first
# pass of a PDF source does: text, drawing operators, notes, each page written out as it is read;
# built from the reader's own files, so it loads what the reader uses and no more), pdftotext and pdftotext
# -layout run in turn; the medians of wall and CPU time, the peak memory and the ratios ours /
# theirs are printed (below 1: ours is faster or smaller). Last, when noxel_pdf_hostile is built,
# the whole intake of the file (read from its path, prepared and committed to a scratch project,
# as the desktop program takes in a file a person adds) runs beside pdftotext -layout: its peak
# memory, file bytes and stored text included, is what a person's machine pays. Its figures are
# the ones the program reports, with those of the reader process it started.
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_pdf_text noxel_pdf_hostile
#   BUILD_DIR=build-bench scripts/setup          # places Typst in build-bench/shell/binaries
#   bench/pdf_compare.sh [build-bench] [runs]
#
# pdftotext comes from Debian's poppler-utils (apt-get install poppler-utils), needed for this
# comparison only. The generated PDFs are kept in <build>/bench/pdf-compare and made again only
# when missing (Typst needs minutes for the large one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
ours="$build/bench/noxel_pdf_text"
typst=${FERNHIVE_TYPST:-$build/shell/binaries/typst}
[ -x "$ours" ] || { echo "no $ours: build the target noxel_pdf_text first" >&2; exit 2; }
[ -x "$typst" ] || { echo "no Typst at $typst (run scripts/setup with BUILD_DIR=$build)" >&2; exit 2; }
command -v pdftotext >/dev/null || { echo "pdftotext is not installed (apt-get install poppler-utils)" >&2; exit 2; }

work="$build/bench/pdf-compare"
mkdir -p "$work"

# A Typst document of CHAPTERS chapters: a heading, five paragraphs of prose with numbers, a rule
# and a table of five rows each.
write_typst() {
  python3 - "$1" "$2" <<'EOF'
import sys
prose = ["The quarterly review shows that the new onboarding flow cut support tickets by a third.",
         "Customers asked for clearer pricing, faster exports and a darker theme for long evenings.",
         "Revenue in the northern region grew by four and a half percent over the same quarter.",
         "The team moved the release to Thursday so that the translations could be checked again.",
         "Interviews with twelve clients point to the same three problems in the billing screens."]
chapters, path = int(sys.argv[1]), sys.argv[2]
out = ['#set page(paper: "a4", margin: 1.5cm)\n#set text(size: 8pt)\n']
for s in range(chapters):
    out.append(f"= Chapter {s + 1}: findings of review {s * 7 + 3}\n\n")
    for p in range(5):
        out.append(" ".join(f"{prose[(s * 3 + p + k) % 5]} Item {s}.{p}.{k} rose {(s * 37 + k * 11) % 97} points."
                            for k in range(7)) + "\n\n")
    out.append("#line(length: 100%)\n\n")
    cells = ", ".join(f"[North {r}], [Q{r % 4 + 1}], [{(s * 131 + r * 17) % 9000},{r * 3:02d}], [{(s + r) % 40}.{r}%]"
                      for r in range(5))
    out.append(f"#table(columns: 4, [Region], [Quarter], [Sales], [Margin], {cells})\n\n")
with open(path, "w") as f:
    f.write("".join(out))
EOF
}

make_pdf() {
  local name=$1 chapters=$2
  if [ ! -s "$work/$name.pdf" ]; then
    write_typst "$chapters" "$work/$name.typ"
    "$typst" compile "$work/$name.typ" "$work/$name.new.pdf"
    mv "$work/$name.new.pdf" "$work/$name.pdf"
  fi
}

make_pdf small 361
make_pdf large 7430

for name in small large; do
  pdf="$work/$name.pdf"
  pages=$(pdfinfo "$pdf" 2>/dev/null | awk '/^Pages:/ { print $2 }')
  echo "$name.pdf: $(du -h "$pdf" | cut -f1), ${pages:-?} pages"
  "$ours" "$pdf" > "$work/$name.ours.txt"
  pdftotext -q -layout "$pdf" "$work/$name.layout.txt"
  if cmp -s "$work/$name.ours.txt" "$work/$name.layout.txt"; then
    echo "  text: the same bytes as pdftotext -layout ($(wc -c < "$work/$name.ours.txt") bytes)"
  elif ! python3 - "$work/$name.ours.txt" "$work/$name.layout.txt" <<'EOF'
import sys
ours, theirs = (open(p, "rb").read().split(b"\f") for p in sys.argv[1:3])
same = 0
while same < min(len(ours), len(theirs)) and ours[same] == theirs[same]:
    same += 1
if same >= len(ours) or not theirs[same].startswith(ours[same]) or any(ours[same + 1:]):
    sys.exit(1)
print(f"  text: the same bytes as pdftotext -layout for {same} of {len(theirs) - 1} pages, then cut at the text "
      f"budget on page {same + 1} and empty after it")
EOF
  then
    echo "  text: DIFFERS from pdftotext -layout" >&2
    exit 1
  fi
  echo "  text against each page read alone: $("$ours" --check "$pdf")"
  python3 bench/compare_runs.py "$runs" "  $name.pdf" -- "$ours" "$pdf" \
    -- pdftotext -- pdftotext -q "$pdf" - \
    -- pdftotext -layout -- pdftotext -q -layout "$pdf" -
  if [ -x "$build/bench/noxel_pdf_hostile" ]; then
    python3 bench/compare_runs.py --reported "$runs" "  $name.pdf taken in as a source" -- "$build/bench/noxel_pdf_hostile" read "$pdf" \
      -- pdftotext -layout -- pdftotext -q -layout "$pdf" -
  fi
done
