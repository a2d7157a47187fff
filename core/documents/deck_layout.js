// The deck's layout: turns the document (its JSON form, parsed) into a PowerPoint presentation
// with PptxGenJS and hands it back as base64 text. Runs in the bounded engine after the prelude
// and the libraries, as a global script in strict mode; it sees only the document it is given.
"use strict";

// Width of one code point in wrap units, in tenths (so sums stay exact).
function deckCharWidth(ch) {
  const cp = ch.codePointAt(0);
  if (cp >= 0x2e80) return 20;
  if (ch === "M" || ch === "W" || ch === "@") return 17;
  if (/\s/.test(ch)) return 5;
  return 10;
}

function deckTextWidth(text) {
  let width = 0;
  for (const ch of text) width += deckCharWidth(ch);
  return width;
}

// Splits runs into lines of at most `max` units; each line is a list of fragments that keep their
// run's marks. A line feed ends a line (an empty line stays); a line that would overflow ends
// before the token; a token wider than a line is cut between characters. Nothing is dropped.
function deckChunks(runs, max) {
  const limit = (max === undefined ? 82 : max) * 10;
  const lines = [];
  let line = [];
  let width = 0;
  const endLine = () => {
    lines.push(line);
    line = [];
    width = 0;
  };
  const add = (run, text) => {
    const last = line[line.length - 1];
    if (last !== undefined && last.run === run) last.text += text;
    else line.push({ run, text });
  };
  for (const run of runs) {
    const tokens = String(run.text).split(/(\n|\s+)/).filter((t) => t.length > 0);
    for (const token of tokens) {
      if (token === "\n") {
        endLine();
        continue;
      }
      if (line.length > 0 && width + deckTextWidth(token) > limit) endLine();
      let gathered = "";
      for (const ch of token) {
        const w = deckCharWidth(ch);
        if (width + w > limit && (gathered.length > 0 || line.length > 0)) {
          if (gathered.length > 0) add(run, gathered);
          gathered = "";
          endLine();
        }
        gathered += ch;
        width += w;
      }
      if (gathered.length > 0) add(run, gathered);
    }
  }
  if (line.length > 0) lines.push(line);
  return lines;
}

// The library writes font names and colours into XML attributes as they stand.
function deckAttribute(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&apos;");
}

// Packs the presentation as base64 text: every table's first row is marked as its header row
// ("<a:tblPr/>" gets firstRow="1" in each slide that holds a table, so PowerPoint treats the row as
// a header), and the archive is made with DEFLATE at a light level. PptxGenJS hands its parts to
// JSZip's generateAsync as text; that one call is taken over, so the parts are marked and packed in
// one pass rather than packed, opened and packed again. Text parts go to JSZip as the bytes of the
// engine's TextEncoder: the bytes JSZip's own encoder would make, without its per-character loop.
// Each part keeps its date and attributes, so the archive is the one JSZip makes of the text; the
// archive itself is written by deckArchive, as JSZip writes it, with the engine's native DEFLATE,
// CRC-32 and base64 in place of JSZip's per-byte loops (most of a deck's time in this engine).
async function deckPack(pptx) {
  const generate = JSZip.prototype.generateAsync;
  let taken = false;
  JSZip.prototype.generateAsync = async function (options) {
    // Anything else packed along the way (a chart's workbook) is packed as asked.
    if (taken || !options || options.type !== "uint8array") return generate.call(this, options);
    taken = true;
    const encoder = new TextEncoder();
    const encoded = new Map();
    for (const name of Object.keys(this.files)) {
      const part = this.files[name];
      if (part.dir || part._dataBinary) continue;
      let xml = await part.async("string");
      if (/^ppt\/slides\/slide\d+\.xml$/.test(name) && xml.includes("<a:tbl>")) {
        xml = xml.split("<a:tblPr/>").join('<a:tblPr firstRow="1"/>');
      }
      const bytes = encoder.encode(xml);
      this.file(name, bytes, {
        date: part.date, comment: part.comment, unixPermissions: part.unixPermissions,
        dosPermissions: part.dosPermissions,
      });
      encoded.set(name, bytes);
    }
    // A light DEFLATE level: the archive is a few per cent larger than at the default level, and
    // a deck's bytes have been made at this level from the start.
    const packing = { type: "base64", compression: "DEFLATE", compressionOptions: { level: 2 } };
    const archive = await deckArchive(this, packing, encoded);
    return archive !== null ? archive : generate.call(this, packing);
  };
  try {
    return await pptx.write({ outputType: "uint8array" });
  } finally {
    JSZip.prototype.generateAsync = generate;
  }
}

// Little-endian fields of a ZIP record, as JSZip writes them.
function deckZipFields(view, at, fields) {
  for (const [size, value] of fields) {
    if (size === 2) view.setUint16(at, value, true);
    else view.setUint32(at, value, true);
    at += size;
  }
  return at;
}

// The archive, in base64, that JSZip's generateAsync(options) makes of `zip` when the options are
// DEFLATE at a level into base64 on the DOS platform, not streamed: for each entry in the zip's
// order its local header and data, then the central directory and its end record, every field as
// JSZip fills it. `encoded` holds the bytes already at hand for some entries. Null when an entry
// or the zip needs what only JSZip writes (a name or comment outside ASCII, a compression or level
// of its own, data already compressed): JSZip then packs it.
async function deckArchive(zip, options, encoded) {
  const level = options.compressionOptions.level;
  const ascii = (text) => /^[\x00-\x7f]*$/.test(text);
  if (zip.comment || zip.root !== "") return null;
  const entries = [];
  for (const name of Object.keys(zip.files)) {
    const file = zip.files[name];
    if (name === "") continue;
    const method = file.options.compression || options.compression;
    if ((method !== "DEFLATE" && method !== "STORE") || file.options.compressionOptions) return null;
    if (!ascii(name) || (file.comment || "") !== "") return null;
    if (file._data && typeof file._data === "object" && "compressedSize" in file._data) return null;
    const data = encoded.has(name) ? encoded.get(name) : await file.async("uint8array");
    const packed = method === "DEFLATE" ? NativeBytes.deflateRaw(data, level) : data;
    const date = file.date;
    let time = date.getUTCHours();
    time = time << 6;
    time = time | date.getUTCMinutes();
    time = time << 5;
    time = time | date.getUTCSeconds() / 2;
    let day = date.getUTCFullYear() - 1980;
    day = day << 4;
    day = day | (date.getUTCMonth() + 1);
    day = day << 5;
    day = day | date.getUTCDate();
    entries.push({
      name, packed, time, day,
      magic: method === "DEFLATE" ? 8 : 0,
      crc: NativeBytes.crc32(data),
      size: data.length,
      attributes: (file.dir ? 0x10 : 0) | ((file.dosPermissions || 0) & 0x3f),
    });
  }
  let total = 22;
  for (const entry of entries) total += 30 + 46 + 2 * entry.name.length + entry.packed.length;
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  const header = (entry) => [[2, 10], [2, 0], [2, entry.magic], [2, entry.time], [2, entry.day],
    [4, entry.crc], [4, entry.packed.length], [4, entry.size], [2, entry.name.length], [2, 0]];
  const writeName = (name, at) => {
    for (let i = 0; i < name.length; i += 1) out[at + i] = name.charCodeAt(i);
    return at + name.length;
  };
  let at = 0;
  for (const entry of entries) {
    entry.offset = at;
    at = deckZipFields(view, at, [[4, 0x04034b50], ...header(entry)]);
    at = writeName(entry.name, at);
    out.set(entry.packed, at);
    at += entry.packed.length;
  }
  const directory = at;
  for (const entry of entries) {
    at = deckZipFields(view, at, [[4, 0x02014b50], [2, 0x0014], ...header(entry), [2, 0], [2, 0], [2, 0],
      [4, entry.attributes], [4, entry.offset]]);
    at = writeName(entry.name, at);
  }
  deckZipFields(view, at, [[4, 0x06054b50], [2, 0], [2, 0], [2, entries.length], [2, entries.length],
    [4, at - directory], [4, directory], [2, 0]]);
  return NativeBytes.base64(out);
}

// What a deck may build from its document: 32 times the document's JSON length and 4 MiB more,
// counted as the slides are laid out (each piece of text its length and 512 for the objects the
// library makes of it, each title, and each link's target once on every slide that shows it, as
// PowerPoint keeps links per slide). Past it the layout stops with an error marked `pastBudget`,
// before the library builds more.
function deckBudget(inputLength) {
  let left = 32 * (inputLength || 0) + 4194304;
  return (cost) => {
    left -= cost;
    if (left < 0) {
      const error = new Error("Deck grows past what its text allows");
      error.pastBudget = true;
      throw error;
    }
  };
}

function deckHyperlinkJson() {
  return true;
}

async function renderDeck(input, inputLength) {
  const spend = deckBudget(inputLength);
  const links = Array.isArray(input.links) ? input.links : [];
  const look = input.look || {};
  const bodyFont = deckAttribute(look.font || "Helvetica Neue");
  const headingFont = look.heading_font ? deckAttribute(look.heading_font) : bodyFont;
  const accent = deckAttribute(look.accent || "3347E0");
  const textColour = "14161C";
  const section0 = String(input.title);

  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  pptx.author = "Fernhive";
  pptx.company = "Fernhive";
  pptx.subject = String(input.subtitle);
  pptx.title = section0;
  pptx.theme = { headFontFace: headingFont, bodyFontFace: bodyFont, lang: "en-US" };

  const objects = [
    {
      placeholder: {
        options: {
          name: "slideTitle", type: "title", x: 0.65, y: 0.4, w: 12, h: 0.8,
          fontFace: headingFont, fontSize: 27, bold: true, color: accent, margin: 0, fit: "shrink",
          objectName: "Slide title",
        },
        text: "",
      },
    },
  ];
  const px = look.logo_px;
  if (typeof look.logo === "string" && Array.isArray(px) && px.length === 2 && px[1] > 0) {
    const w = Math.min(2.5, (0.4 * px[0]) / px[1]);
    objects.push({ image: { x: 12.98 - w, y: 0.15, w, h: 0.4, data: "image/png;base64," + look.logo } });
  }
  pptx.defineSlideMaster({ title: "FERNHIVE", background: { color: "F7F3EC" }, objects });

  let slide = null;
  let made = 0;
  let y = 0;
  let section = section0;
  let part = 1;
  let notesSlide = 0;

  const footer = () => {
    if (slide === null) return;
    slide.addText(String(made), {
      x: 12, y: 7.1, w: 0.65, h: 0.2, fontSize: 10, color: "666666", align: "right", margin: 0,
      objectName: "Page number",
    });
  };
  // The hyperlink of each link target on the current slide: every piece of that link on the slide
  // shares it, so the slide gets one relationship (one copy of the target) for it. The library
  // makes that relationship from the first piece that carries the hyperlink when it is added, and
  // looks through all of the slide's relationships for each later piece that carries it then; so
  // the later pieces are given it only once their text box or table has been added (`attach`),
  // which writes them with the same relationship and spares the search.
  let slideLinks = new Map();
  let waiting = [];
  const fresh = (title, continued) => {
    if (made === 250) throw new Error("Deck exceeds 250 slides");
    footer();
    part = continued ? part + 1 : 1;
    slide = pptx.addSlide({ masterName: "FERNHIVE" });
    slideLinks = new Map();
    made += 1;
    const shown = continued ? title + " (continued " + part + ")" : title;
    spend(512 + shown.length);
    slide.addText(shown, { placeholder: "slideTitle" });
    y = 1.5;
  };
  const link = (options, number) => {
    const shared = slideLinks.get(number);
    if (shared !== undefined) {
      waiting.push([options, shared]);
      return;
    }
    const url = String(links[number]);
    spend(512 + url.length);
    // The library writes each table it is given out as JSON only to look for the word "hyperlink"
    // in it: the key says that, so the target is not written out for every piece.
    options.hyperlink = { url, toJSON: deckHyperlinkJson };
    slideLinks.set(number, options.hyperlink);
  };
  const attach = () => {
    for (const [options, shared] of waiting) options.hyperlink = shared;
    waiting = [];
  };
  // Every piece gets objects of its own (the library writes into them), but a link's hyperlink.
  const rich = (fragments) =>
    fragments.map((f) => {
      spend(512 + f.text.length);
      const options = {
        bold: !!f.run.bold, italic: !!f.run.italic, strike: !!f.run.strike,
        fontFace: f.run.code ? "Menlo" : bodyFont,
      };
      if (typeof f.run.link === "number" && f.run.link < links.length) {
        link(options, f.run.link);
        options.color = accent;
        options.underline = { style: "sng" };
      }
      return { text: f.text, options };
    });
  const plain = (text) => ({ text, bold: false, italic: false, code: false, strike: false, link: null });
  const joined = (runs) => runs.map((r) => String(r.text)).join("");

  fresh(section0, false);
  slide.addText(String(input.subtitle), {
    x: 0.7, y: 2.25, w: 11.8, h: 1.2, fontSize: 21, color: textColour, margin: 0, fit: "shrink",
    fontFace: bodyFont,
  });
  y = 3.6;

  const drawTable = (rows) => {
    if (rows.length === 0) return;
    const count = rows.reduce((most, row) => Math.max(most, row.length), 0);
    const body = rows.length > 1 ? rows.slice(1) : [[]];
    for (let start = 0; start < count; start += 6) {
      const c = Math.min(6, count - start);
      const colW = 11.7 / c;
      const wrap = Math.max(8, Math.floor((colW * 72) / 8.5) - 2);
      const cellLines = (row) => {
        const out = [];
        for (let i = start; i < start + c; ++i) out.push(deckChunks(row[i] || [], wrap));
        return out;
      };
      const header = cellLines(rows[0]);
      const headerLines = Math.max(1, ...header.map((lines) => lines.length));
      if (headerLines > 8) throw new Error("Table headers are too long; shorten them before exporting");
      const cell = (lines, isHeader) => {
        const text = [];
        lines.forEach((line, i) => {
          if (i > 0) text.push({ text: "", options: { breakLine: true } });
          text.push(...rich(line));
        });
        return {
          text,
          options: {
            bold: isHeader, fill: { color: isHeader ? "E7EBFF" : "FFFFFF" }, color: textColour, margin: 0.06,
          },
        };
      };
      for (const row of body) {
        const cells = cellLines(row);
        const lineCount = Math.max(0, ...cells.map((lines) => lines.length));
        const pieces = Math.max(1, Math.ceil(lineCount / 7));
        for (let p = 0; p < pieces; ++p) {
          const piece = cells.map((lines) => lines.slice(p * 7, p * 7 + 7));
          const pieceLines = Math.max(1, ...piece.map((lines) => lines.length));
          const height = (headerLines + pieceLines) * 0.3 + 0.3;
          if (y + height > 6.75) fresh(section, true);
          const tableRows = [header.map((lines) => cell(lines, true)), piece.map((lines) => cell(lines, false))];
          // The library gives a table that holds a hyperlink no colour of its own: one waiting piece
          // carries it when the table is added, as every link's piece once did.
          if (waiting.length > 0) {
            const [options, shared] = waiting.shift();
            options.hyperlink = shared;
          }
          slide.addTable(tableRows, {
            x: 0.75, y, w: 11.7, h: height, colW: new Array(c).fill(colW), fontFace: bodyFont, fontSize: 14,
            border: { type: "solid", color: "C8CED8", pt: 0.6 }, margin: 0.06, autoPage: false,
          });
          attach();
          y += height + 0.15;
        }
      }
      if (start + 6 < count) fresh(section, true);
    }
  };

  for (const block of input.blocks) {
    const kind = block.kind;
    if (kind === "notes") {
      // Notes of one slide are kept apart by a line feed, so their words never run together.
      const notes = joined(block.runs);
      spend(512 + notes.length);
      slide.addNotes(notesSlide === made ? "\n" + notes : notes);
      notesSlide = made;
    } else if (kind === "heading" && block.level <= 2) {
      section = joined(block.runs);
      fresh(section, false);
    } else if (kind === "rule") {
      if (y > 6.5) fresh(section, true);
      y += 0.2;
    } else if (kind === "table") {
      drawTable(block.rows);
    } else {
      const size = kind === "code" ? [14, 0.3, 85, false] : kind === "heading" ? [21, 0.42, 72, true] : [19, 0.36, 72, false];
      const runs = block.marker ? [plain(block.marker + "  ")].concat(block.runs) : block.runs;
      const indent = Math.min(block.indent, 6) * 0.17;
      for (const line of deckChunks(runs, size[2])) {
        if (y + size[1] > 6.8) fresh(section, true);
        slide.addText(rich(line), {
          x: 0.7 + indent, y, w: 11.8 - indent, h: size[1], fontSize: size[0], bold: size[3], color: textColour,
          margin: 0, breakLine: false,
        });
        attach();
        y += size[1];
      }
      y += 0.13;
    }
  }
  footer();

  return deckPack(pptx);
}
