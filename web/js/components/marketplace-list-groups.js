// The marketplace list's items: the search filter, the grouping by owning plugin and the markup
// of one option. Every text shown comes from the manifest or the installed plugins and is escaped.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { itemLine, kindItems } from '../utils/marketplace-kinds.js';

// The entry animation staggers the first rows only.
const MKT_ENTRY_INDEX_CAP = 8;

const CHANGE_FALLBACK = { installed: 'New', updated: 'Updated', removed: 'Removed' };

// Items whose name, id or summary holds the query, case-blind; all items for an empty query.
export function filterMarketplaceItems(items, query) {
  const needle = String(query ?? '').trim().toLocaleLowerCase();
  if (!needle) return items;
  return items.filter((item) =>
    [item.name, item.id, item.summary].some((value) => typeof value === 'string' && value.toLocaleLowerCase().includes(needle)),
  );
}

// Groups by owning plugin: an item is listed under each plugin that ships it, ownerless items
// in one group at the end. Named groups sort by the plugin's display name. [{key, label, items}],
// the ownerless group with key "" and label null.
export function groupMarketplaceItems(items, listing) {
  const names = new Map(kindItems(listing, 'plugins').map((plugin) => [plugin.id, plugin.name || plugin.id]));
  const groups = new Map();
  const ownerless = [];
  for (const item of items) {
    const owners = Array.isArray(item.plugins) ? item.plugins.filter((owner) => typeof owner === 'string' && owner) : [];
    if (!owners.length) {
      ownerless.push(item);
      continue;
    }
    for (const owner of new Set(owners)) {
      if (!groups.has(owner)) groups.set(owner, { key: `p:${owner}`, label: names.get(owner) || owner, items: [] });
      groups.get(owner).items.push(item);
    }
  }
  const out = Array.from(groups.values()).sort((a, b) => a.label.localeCompare(b.label));
  if (ownerless.length) out.push({ key: '', label: null, items: ownerless });
  return out;
}

function changeChip(change) {
  if (!Object.hasOwn(CHANGE_FALLBACK, change)) return '';
  const text = t(`marketplace-change-${change}`) ?? CHANGE_FALLBACK[change];
  return `<span class="nb-chip nb-mkt-change nb-mkt-change--${change}">${escapeHtml(text)}</span>`;
}

// One option. `domId` is unique in the list, `key` among its siblings.
export function marketplaceOptionMarkup(item, { domId, key, index, selected, focusable }) {
  const removed = item.change === 'removed';
  const line = itemLine(item);
  const lineMarkup = line
    ? `<span class="nb-mkt-option__line${line.error ? ' nb-mkt-option__line--error' : ''}">${escapeHtml(line.text)}</span>`
    : '';
  const source = item.source ? `<span class="nb-chip nb-mkt-option__source">${escapeHtml(item.source)}</span>` : '';
  return (
    `<div role="option" id="${attr(domId)}" class="nb-mkt-option${removed ? ' is-removed' : ''}" data-key="${attr(key)}" data-id="${attr(item.id)}" data-action="select" aria-selected="${selected ? 'true' : 'false'}" tabindex="${focusable ? '0' : '-1'}" style="--nb-mkt-i: ${Math.min(index, MKT_ENTRY_INDEX_CAP)}">` +
    `<span class="nb-mkt-option__head"><span class="nb-mkt-option__name">${escapeHtml(item.name || item.id)}</span>${changeChip(item.change)}</span>` +
    lineMarkup +
    source +
    '</div>'
  );
}
