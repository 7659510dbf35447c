// The marketplace's kinds in category order, each with its label, singular, message and glyph,
// and the order in which a plugin's children are listed.
import { t } from '../i18n.js';

export const MARKETPLACE_KINDS = [
  { kind: 'plugins', label: 'Plugins', singular: 'Plugin', message: 'marketplace-cat-plugins' },
  { kind: 'skills', label: 'Skills', singular: 'Skill', message: 'marketplace-cat-skills' },
  { kind: 'rules', label: 'Rules', singular: 'Rule', message: 'marketplace-cat-rules' },
  { kind: 'hooks', label: 'Hooks', singular: 'Hook', message: 'marketplace-cat-hooks' },
  { kind: 'mcp', label: 'MCP servers', singular: 'MCP server', message: 'marketplace-cat-mcp' },
  { kind: 'agents', label: 'Agents', singular: 'Agent', message: 'marketplace-cat-agents' },
  { kind: 'artifacts', label: 'Artifacts', singular: 'Artifact', message: 'marketplace-cat-artifacts' },
];

export const CHILD_KIND_ORDER = ['skills', 'rules', 'agents', 'mcp', 'hooks'];

export const DEFAULT_KIND = 'plugins';

const KIND_GLYPH_PATHS = {
  plugins: '<path d="M9 3v4M15 3v4"/><rect x="6" y="7" width="12" height="7" rx="2"/><path d="M12 14v7"/>',
  skills: '<path d="M12 3l2.6 5.6 6 .7-4.5 4.1 1.2 6-5.3-3-5.3 3 1.2-6L3.4 9.3l6-.7z"/>',
  rules: '<path d="M6 3h9l3 3v15H6z"/><path d="M9 10h6M9 14h6M9 18h4"/>',
  hooks: '<path d="M7 4v9a5 5 0 0 0 10 0v-2"/><path d="M14 14l3-3 3 3"/>',
  mcp: '<rect x="4" y="4" width="16" height="6" rx="1.5"/><rect x="4" y="14" width="16" height="6" rx="1.5"/><path d="M8 7h.01M8 17h.01"/>',
  agents: '<rect x="5" y="8" width="14" height="11" rx="3"/><path d="M12 4v4M9.5 13h.01M14.5 13h.01"/>',
  artifacts: '<path d="M4 7l8-4 8 4-8 4z"/><path d="M4 12l8 4 8-4M4 17l8 4 8-4"/>',
};

export function isMarketplaceKind(kind) {
  return MARKETPLACE_KINDS.some((row) => row.kind === kind);
}

function kindRow(kind) {
  return MARKETPLACE_KINDS.find((row) => row.kind === kind) || { kind, label: kind, singular: kind, message: '' };
}

export function kindLabel(kind) {
  const row = kindRow(kind);
  return (row.message ? t(row.message) : undefined) ?? row.label;
}

export function kindSingular(kind) {
  return kindRow(kind).singular;
}

// Decorative: the label beside it names the kind.
export function kindGlyph(kind) {
  return `<svg class="nb-mkt-glyph" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${KIND_GLYPH_PATHS[kind] || ''}</svg>`;
}

// The items of one kind of a listing; none for a kind the listing lacks.
export function kindItems(listing, kind) {
  const list = listing && listing[kind];
  return Array.isArray(list) ? list : [];
}

// The line shown under an item's name: its error when it has one, else its summary; null for
// neither. {text, error}.
export function itemLine(item) {
  if (typeof item.error === 'string' && item.error !== '') return { text: item.error, error: true };
  if (typeof item.summary === 'string' && item.summary !== '') return { text: item.summary, error: false };
  return null;
}

export function listingTotal(listing) {
  return MARKETPLACE_KINDS.reduce((sum, row) => sum + kindItems(listing, row.kind).length, 0);
}
