// The in-page responder's answers about the coding tools on the computer and the skills and MCP
// servers they offer: a fixed sample list, and the project's selection of them.
import { SAMPLE_HOME, refuse } from './answer-kit.js';

const toolList = () => [
  { name: 'claude', path: `${SAMPLE_HOME}/.local/bin/claude`, version: '2.1.316 (Claude Code)', chosen: null },
  { name: 'codex', path: null, version: null, chosen: null },
];

/** The tool commands over the open project. */
export function toolAnswers({ openProject }) {
  const commands = {
    tools: () => toolList(),
    choose_tool: ({ path }) => {
      const given = String(path ?? '').trim();
      if (given === '') return toolList();
      if (!given.startsWith('/')) refuse('Give the full path, starting with /');
      return [toolList()[0], { name: 'codex', path: given, version: 'codex-cli 0.166.0', chosen: given }];
    },
    discover_tools: () => {
      const chosen = openProject().selectedTools;
      return {
        skills: [
          { name: 'review', description: 'Review a change for correctness', source: 'claude-user' },
          { name: 'plan', description: 'Make a plan before writing code', source: 'codex-user' },
        ],
        mcp: [{ name: 'github', source: 'codex', transport: 'unknown' }],
        truncated: false,
        selected: { skills: chosen.skills.map((name) => ({ name })), mcp: [...chosen.mcp] },
        drift: [],
      };
    },
    select_tool: ({ kind, name }) => {
      const chosen = openProject().selectedTools;
      const list = kind === 'skill' ? chosen.skills : chosen.mcp;
      list.push(name);
      return null;
    },
    deselect_tool: ({ name }) => {
      const chosen = openProject().selectedTools;
      chosen.skills = chosen.skills.filter((n) => n !== name);
      chosen.mcp = chosen.mcp.filter((n) => n !== name);
      return null;
    },
  };

  return { commands };
}
