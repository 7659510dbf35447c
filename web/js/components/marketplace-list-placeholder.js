// What the marketplace list shows in place of items: skeleton rows while loading, the line of
// an idle state, the error state, and the empty states of a search or a kind.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';

const msg = (id, fallback, args) => t(id, args) ?? fallback;

const IDLE_LINES = {
  'signed-out': ['marketplace-signin-required', 'Sign in to see what your organisation provides.'],
  verifying: ['marketplace-verifying', 'Verifying your sign-in…'],
  'gateway-unreachable': ['marketplace-unreachable', 'The gateway cannot be reached. The list returns when it is back.'],
};

const EMPTY_TITLES = {
  plugins: 'No plugins',
  skills: 'No skills',
  rules: 'No rules',
  hooks: 'No hooks',
  mcp: 'No MCP servers',
  agents: 'No agents',
  artifacts: 'No artifacts',
};

export function marketplaceSkeletonMarkup(label) {
  const rows = Array.from({ length: 4 }, (_, i) => `<div class="nb-mkt-skeleton" data-key="s${i}"></div>`).join('');
  return `<div class="nb-mkt-skeletons" role="status" aria-busy="true" aria-label="${attr(label)}" data-key="skeletons">${rows}</div>`;
}

export function marketplaceIdleMarkup(reason) {
  const [id, fallback] = IDLE_LINES[reason] || IDLE_LINES.verifying;
  return `<p class="nb-mkt-note" data-key="idle">${escapeHtml(msg(id, fallback))}</p>`;
}

export function marketplaceErrorMarkup(error) {
  return (
    '<div class="nb-mkt-state nb-mkt-state--error" role="alert" data-key="error">' +
    `<p class="nb-mkt-state__title">${escapeHtml(msg('marketplace-error-title', 'Could not load the marketplace'))}</p>` +
    `<p class="nb-mkt-state__text">${escapeHtml(error)}</p>` +
    `<button type="button" class="nb-btn-ghost" data-action="list-retry">${escapeHtml(msg('marketplace-retry', 'Try again'))}</button>` +
    '</div>'
  );
}

export function marketplaceNoMatchesMarkup() {
  return `<p class="nb-mkt-note" data-key="no-matches">${escapeHtml(msg('marketplace-no-matches', 'Nothing matches your search.'))}</p>`;
}

export function marketplaceEmptyKindMarkup(kind, neverSynced) {
  const title = msg(`marketplace-empty-${kind}`, EMPTY_TITLES[kind] || 'Nothing here');
  const text = neverSynced
    ? msg('marketplace-empty-never-synced', 'This computer has not synced yet. Sync to fetch what your organisation provides.')
    : msg('marketplace-empty-synced', 'Your organisation provides none of these.');
  const sync = neverSynced
    ? `<button type="button" class="nb-btn-primary" data-action="list-sync">${escapeHtml(msg('sync-now', 'Sync now'))}</button>`
    : '';
  return (
    `<div class="nb-mkt-state" data-key="empty">` +
    `<p class="nb-mkt-state__title">${escapeHtml(title)}</p>` +
    `<p class="nb-mkt-state__text">${escapeHtml(text)}</p>${sync}</div>`
  );
}
