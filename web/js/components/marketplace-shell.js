// The marketplace view's frame: the heading with the sync badge, the category rail, the search
// field, and the footer with its actions, counts and what the last sync changed.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { MARKETPLACE_KINDS, kindGlyph, kindItems, kindLabel, kindSingular } from '../utils/marketplace-kinds.js';
import { shortcut } from '../utils/rail-tabs.js';

const msg = (id, fallback, args) => t(id, args) ?? fallback;

// [message, fallback, tone, leads to the Agents tab]
function badgeOf(snapshot) {
  const s = snapshot || {};
  const code = s.overall && s.overall.code;
  if (!s.signed_in) return ['marketplace-badge-signin', 'Sign in to sync', 'warn', false];
  if (s.sync_in_flight) return ['marketplace-badge-syncing', 'Syncing…', 'warn', false];
  if (code === 'degraded') return ['marketplace-badge-degraded', 'Some agents did not update', 'warn', true];
  if (code === 'needs-approval') return ['marketplace-badge-needs-approval', 'Agents need your approval', 'warn', true];
  if (s.last_sync_summary) return ['marketplace-badge-synced', 'Synced', 'ok', false];
  return ['marketplace-badge-never', 'Never synced', 'muted', false];
}

export function marketplaceHeadMarkup(snapshot) {
  const [id, fallback, tone, toAgents] = badgeOf(snapshot);
  const text = escapeHtml(msg(id, fallback));
  const badge = toAgents
    ? `<button type="button" class="nb-badge nb-badge--${tone} nb-mkt-head__badge" data-jump-tab="agents">${text}</button>`
    : `<span class="nb-badge nb-badge--${tone} nb-mkt-head__badge">${text}</span>`;
  return `<header class="nb-mkt-head" data-key="head"><h2 class="nb-mkt-head__title">${escapeHtml(msg('marketplace-heading', 'Marketplace'))}</h2>${badge}</header>`;
}

// Counts read "—" until a listing is loaded: a zero before that would be a claim.
export function marketplaceCategoriesMarkup(kind, listing) {
  const tabs = MARKETPLACE_KINDS.map((row) => {
    const active = row.kind === kind;
    const count = listing ? kindItems(listing, row.kind).length : null;
    const countClass = count === 0 ? ' is-zero' : '';
    return (
      `<button type="button" role="tab" class="nb-mkt-cat" id="mkt-cat-${row.kind}" data-key="${row.kind}" data-action="kind" data-kind="${row.kind}" aria-selected="${active}" tabindex="${active ? 0 : -1}">` +
      kindGlyph(row.kind) +
      `<span class="nb-mkt-cat__label">${escapeHtml(kindLabel(row.kind))}</span>` +
      `<span class="nb-mkt-cat__count${countClass}">${count === null ? '—' : count}</span></button>`
    );
  }).join('');
  return (
    '<nav class="nb-mkt-cats" data-key="cats">' +
    `<div class="nb-mkt-cats__heading" aria-hidden="true">${escapeHtml(msg('marketplace-categories', 'Categories'))}</div>` +
    `<div role="tablist" aria-orientation="vertical" aria-label="${attr(msg('marketplace-categories-aria', 'Marketplace categories'))}">${tabs}</div></nav>`
  );
}

export function marketplaceSearchMarkup(refreshError) {
  const placeholder = msg('marketplace-search-placeholder', 'Search plugins, skills and servers');
  const keys = shortcut('F');
  const warning = refreshError
    ? `<div class="nb-mkt-refresh-error" role="alert" data-key="refresh-error"><p>${escapeHtml(msg('marketplace-refresh-error', 'Could not refresh the list; showing the last one loaded.'))}</p>` +
      `<p class="nb-mkt-refresh-error__detail">${escapeHtml(refreshError)}</p>` +
      `<button type="button" class="nb-btn-ghost" data-action="retry">${escapeHtml(msg('marketplace-retry', 'Try again'))}</button></div>`
    : '';
  return (
    '<div class="nb-mkt-search" data-key="search">' +
    `<input type="search" id="mkt-search" class="nb-input nb-mkt-search__field" data-input="search" placeholder="${attr(placeholder)}" aria-label="${attr(placeholder)}" aria-keyshortcuts="Control+F" autocomplete="off" spellcheck="false">` +
    `<kbd class="nb-kbd nb-mkt-search__hint" aria-hidden="true">${escapeHtml(keys)}</kbd></div>${warning}`
  );
}

// "3 added, 1 removed", or that nothing changed.
export function marketplaceDiffText(diff) {
  const parts = [
    ['installed', ' added'],
    ['updated', ' updated'],
    ['removed', ' removed'],
  ]
    .map(([key, word]) => [Array.isArray(diff && diff[key]) ? diff[key].length : 0, word])
    .filter(([count]) => count > 0)
    .map(([count, word]) => `${count}${word}`);
  return parts.length ? parts.join(', ') : 'no changes since last sync';
}

// The counts of the non-empty kinds when a listing is loaded, else what the last sync said; then
// what the last sync changed.
export function marketplaceFooterLine(listing, snapshot) {
  if (!listing) {
    const summary = snapshot && snapshot.last_sync_summary;
    return summary ? msg('last-sync', `Last sync: ${summary}`, { summary }) : msg('last-sync-never', 'Last sync: never');
  }
  const counts = MARKETPLACE_KINDS.map((row) => [kindItems(listing, row.kind).length, row.kind])
    .filter(([count]) => count > 0)
    .map(([count, kind]) => `${count} ${count === 1 ? kindSingular(kind) : kindLabel(kind)}`);
  const line = counts.length ? counts.join(', ') : msg('marketplace-empty-generic', 'Nothing delivered yet');
  return listing.last_sync_diff ? `${line} · ${marketplaceDiffText(listing.last_sync_diff)}` : line;
}

export function marketplaceFooterMarkup(listing, snapshot) {
  const s = snapshot || {};
  const syncBlocked = !!s.sync_in_flight || !s.signed_in;
  return (
    '<footer class="nb-mkt-foot" data-key="foot"><div class="nb-mkt-foot__actions">' +
    `<button type="button" class="nb-btn-primary" data-action="sync"${syncBlocked ? ' disabled' : ''}>${escapeHtml(msg('sync-now', 'Sync now'))}</button>` +
    `<button type="button" class="nb-btn-ghost" data-action="validate">${escapeHtml(msg('marketplace-action-validate', 'Re-check'))}</button>` +
    `<button type="button" class="nb-btn-ghost" data-action="open-folder">${escapeHtml(msg('marketplace-action-open-folder', 'Open folder'))}</button></div>` +
    `<p class="nb-mkt-foot__line">${escapeHtml(marketplaceFooterLine(listing, snapshot))}</p></footer>`
  );
}
