// The one-line description of a template's look, shared by the template panel, the saved templates and
// the client files. Pure functions on plain values.

function pageName([width, height]) {
  if (width === 216 && height === 279) return 'US Letter';
  if (width === 210 && height === 297) return 'A4';
  return `${width} by ${height} mm`;
}

/** "Georgia headings, Source Sans 3 text, 10.5 pt, US Letter, margins 25 mm, logo", or Fernhive's own look. */
export function lookSummary(template) {
  const look = template?.look;
  if (!look) return "Fernhive's own look";
  const parts = [look.heading_font ? `${look.heading_font} headings, ${look.font} text` : look.font];
  if (look.body_pt) parts.push(`${look.body_pt} pt`);
  if (Array.isArray(look.page_mm) && look.page_mm.length === 2) parts.push(pageName(look.page_mm));
  if (Array.isArray(look.margins_mm) && look.margins_mm.length > 0) parts.push(`margins ${look.margins_mm[0]} mm`);
  if (template.has_logo) parts.push('logo');
  return parts.filter(Boolean).join(', ');
}

const TEMPLATE_FILE = /\.(?:docx|pptx|pdf|md|txt)$/i;

/** The sources a template can be taken from. */
export const templateFiles = (sources) => (sources ?? []).filter((s) => TEMPLATE_FILE.test(String(s.name ?? '')));
