// The marketplace's middle column: the items of the chosen kind, filtered by the search and
// grouped by the plugin that ships them, or what stands in their place. Selection follows
// focus; choices bubble to the view as "mkt-select" {id}, "mkt-refresh" and "mkt-sync".
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { kindItems } from '../utils/marketplace-kinds.js';
import { handleRovingKey } from '../utils/roving.js';
import { filterMarketplaceItems, groupMarketplaceItems, marketplaceOptionMarkup } from './marketplace-list-groups.js';
import {
  marketplaceEmptyKindMarkup,
  marketplaceErrorMarkup,
  marketplaceIdleMarkup,
  marketplaceNoMatchesMarkup,
  marketplaceSkeletonMarkup,
} from './marketplace-list-placeholder.js';
import { NbElement } from './nb-element.js';

// The fields of the view the list is drawn from.
const LIST_VIEW_FIELDS = ['state', 'listing', 'reason', 'error', 'kind', 'search', 'selected'];

class NbMarketplaceList extends NbElement {
  onConnect() {
    if (this._view) return;
    this._view = { state: 'idle', listing: null, reason: 'signed-out', error: null, kind: 'plugins', search: '', selected: null };
    this._groupsFor = null;
    this._groups = [];
    this._focusKey = null;
    this.registerAction('select', (option) => this._choose(option));
    // Named apart from the view's own actions: the click bubbles on to the view.
    this.registerAction('list-retry', () => this._emit('mkt-refresh'));
    this.registerAction('list-sync', (button) => this._emit('mkt-sync', { trigger: button }));
    this.addEventListener('keydown', (event) => {
      const option = event.target instanceof Element ? event.target.closest('[role="option"]') : null;
      if (!option || !this.contains(option)) return;
      const options = Array.from(this.querySelectorAll('[role="option"]'));
      handleRovingKey(event, options, options.indexOf(option), { onMove: (moved) => this._choose(moved) });
    });
  }

  // Re-renders only when a field it draws from changed.
  setView(view) {
    if (!this._view) this.onConnect();
    if (LIST_VIEW_FIELDS.every((name) => this._view[name] === view[name])) return;
    this._view = Object.fromEntries(LIST_VIEW_FIELDS.map((name) => [name, view[name]]));
    this.invalidate();
  }

  _choose(option) {
    this._focusKey = option.getAttribute('data-key');
    this._emit('mkt-select', { id: option.getAttribute('data-id') });
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { bubbles: true, detail: detail || {} }));
  }

  // Filtering and grouping run again only when the listing, the kind or the search changed.
  _itemGroups() {
    const { listing, kind, search } = this._view;
    const memo = this._groupsFor;
    if (!memo || memo.listing !== listing || memo.kind !== kind || memo.search !== search) {
      this._groupsFor = { listing, kind, search };
      this._groups = groupMarketplaceItems(filterMarketplaceItems(kindItems(listing, kind), search), listing);
    }
    return this._groups;
  }

  render() {
    const view = this._view;
    const label = t('marketplace-items-aria') ?? 'Marketplace items';
    if (view.state === 'loading') return marketplaceSkeletonMarkup(label);
    if (view.state === 'idle') return marketplaceIdleMarkup(view.reason);
    if (view.state === 'error') return marketplaceErrorMarkup(view.error);
    const groups = this._itemGroups();
    if (!groups.length) {
      if (String(view.search ?? '').trim()) return marketplaceNoMatchesMarkup();
      return marketplaceEmptyKindMarkup(view.kind, view.reason === 'never-synced');
    }
    const focusKey = this._focusTarget(groups);
    const flat = groups.length === 1 && groups[0].label === null;
    const body = groups
      .map((group, g) => {
        const options = group.items
          .map((item, i) => {
            const key = `${group.key}|${item.id}`;
            return marketplaceOptionMarkup(item, { domId: `mkt-opt-${g}-${i}`, key, index: i, selected: item.id === view.selected, focusable: key === focusKey });
          })
          .join('');
        if (flat) return options;
        const name = group.label ?? (t('marketplace-group-ungrouped') ?? 'Not part of a plugin');
        return (
          `<div class="nb-mkt-group" role="group" aria-label="${attr(name)}" data-key="${attr(`g|${group.key}`)}">` +
          `<div class="nb-mkt-group__label" aria-hidden="true">${escapeHtml(name)}</div>${options}</div>`
        );
      })
      .join('');
    return `<div class="nb-mkt-listbox" role="listbox" aria-label="${attr(label)}" data-key="listbox">${body}</div>`;
  }

  // The option holding the roving tab stop: the one last chosen when it is still selected, else
  // the first selected one, else the first.
  _focusTarget(groups) {
    const selected = this._view.selected;
    const keys = [];
    for (const group of groups) for (const item of group.items) keys.push([`${group.key}|${item.id}`, item.id]);
    if (selected !== null && keys.some(([key, id]) => key === this._focusKey && id === selected)) return this._focusKey;
    const first = keys.find(([, id]) => id === selected);
    return first ? first[0] : keys[0][0];
  }
}

if (!customElements.get('nb-marketplace-list')) customElements.define('nb-marketplace-list', NbMarketplaceList);
