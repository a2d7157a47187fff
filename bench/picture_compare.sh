#!/usr/bin/env bash
# What taking a large picture in as a source costs: three blank 8-bit grey PNGs of 2,000², 6,000²
# and 20,000² pixels (6.5, 48 and 439 KB: a PNG's pixels compress to almost nothing when they are
# all alike), and a blank colour (RGB) one of 6,000², each taken in by noxel_picture_intake (the
# intake's checks, the character-recognition helper and the guard pass). Two builds of the program
# can be compared, run in turn for each picture (alternated, so a busy machine weighs on both alike); the medians of the
# program's and the helper's processor time and peak memory are printed for each.
#
#   cmake --build build --target noxel_picture_intake        (with -DFERNHIVE_BENCH=ON)
#   bench/picture_compare.sh [program [other program]] [runs]
#
# With one program only its figures are printed. The pictures are kept in /tmp/fernhive-pictures
# and made again only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=()
runs=5
for arg in "$@"; do
  if [[ "$arg" =~ ^[0-9]+$ ]]; then runs=$arg; else programs+=("$arg"); fi
done
[ ${#programs[@]} -gt 0 ] || programs=(build/bench/noxel_picture_intake)
for p in "${programs[@]}"; do [ -x "$p" ] || { echo "no program $p" >&2; exit 2; }; done

work=/tmp/fernhive-pictures
mkdir -p "$work"
python3 - "$work" <<'PY'
import os, struct, sys, zlib
work = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
for name, side, samples, kind in (("grey-2000", 2000, 1, 0), ("grey-6000", 6000, 1, 0),
                                  ("grey-20000", 20000, 1, 0), ("rgb-6000", 6000, 3, 2)):
    path = os.path.join(work, f"{name}.png")
    if os.path.exists(path):
        continue
    row = b"\0" + b"\xff" * (samples * side)
    squeeze = zlib.compressobj(9)
    data = b"".join(squeeze.compress(row) for _ in range(side)) + squeeze.flush()
    with open(path + ".new", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, kind, 0, 0, 0))
                + chunk(b"IDAT", data) + chunk(b"IEND", b""))
    os.rename(path + ".new", path)
PY

results=$(mktemp)
trap 'rm -f "$results"' EXIT
pictures=(grey-2000 grey-6000 grey-20000 rgb-6000)
for side in "${pictures[@]}"; do
  picture="$work/$side.png"
  for ((run = 0; run < runs; ++run)); do
    for i in "${!programs[@]}"; do
      line=$("${programs[$i]}" "$picture")
      printf '%s\t%s\t%s\n' "$side" "$i" "$line" >> "$results"
    done
  done
done

python3 - "$results" "${programs[@]}" <<'PY'
import statistics, sys, os
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
programs = sys.argv[2:]
print(f"{'picture':>18} {'program':<40} {'outcome':<12} {'ours cpu s':>10} {'helper cpu s':>12} "
      f"{'ours MiB':>9} {'helper MiB':>10}")
for side in ("grey-2000", "grey-6000", "grey-20000", "rgb-6000"):
    for i, program in enumerate(programs):
        mine = [r for r in rows if r[0] == side and r[1] == str(i)]
        if not mine:
            continue
        outcome = "refused" if mine[0][2].startswith("refused") else "read"
        med = lambda k: statistics.median(float(r[k]) for r in mine)
        size = os.path.getsize(f"/tmp/fernhive-pictures/{side}.png") / 1024
        print(f"{side + f' {size:.1f} KB':>18} {program[-40:]:<40} {outcome:<12} {med(3):>10.2f} {med(4):>12.2f} "
              f"{med(5):>9.0f} {med(6):>10.0f}")
    for r in rows:
        if r[0] == side and r[2].startswith("refused"):
            print(f"{'':>18} {r[2]}")
            break
PY
