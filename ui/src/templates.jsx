// The template panel of an open project.
export function TemplatePanel() {
  return null;
}
