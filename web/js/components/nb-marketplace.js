// The Marketplace tab: what the organisation's manifest delivered to this machine, by kind with
// counts, searchable, grouped by the plugin that ships each item, with a detail pane. It owns
// the view state (kind, selection, search) and the listing fetcher, and re-renders only when a
// part it shows changed.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { DEFAULT_KIND, isMarketplaceKind, kindItems } from '../utils/marketplace-kinds.js';
import { handleRovingKey } from '../utils/roving.js';
import { MarketplaceFetcher } from '../services/marketplace-service.js';
import { marketplaceCategoriesMarkup, marketplaceFooterMarkup, marketplaceHeadMarkup, marketplaceSearchMarkup } from './marketplace-shell.js';
import { NbElement } from './nb-element.js';
import './nb-marketplace-list.js';
import './nb-marketplace-detail.js';

// The parts of a snapshot the frame shows (badge and footer).
function frameFacts(snapshot) {
  const s = snapshot || {};
  return JSON.stringify([!!s.signed_in, !!s.sync_in_flight, (s.overall && s.overall.code) || '', s.last_sync_summary || '']);
}

class NbMarketplace extends NbElement {
  onConnect() {
    if (!this._fetcher) {
      this._kind = DEFAULT_KIND;
      this._selected = null;
      this._search = '';
      this._snapshot = null;
      this._frame = '';
      this._fetcher = new MarketplaceFetcher({
        onChange: () => this.invalidate(),
        onCount: (total) => this.dispatchEvent(new CustomEvent('mkt:count', { bubbles: true, detail: { total } })),
      });
      this._bindMarketplace();
    }
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      const frame = frameFacts(snapshot);
      if (frame !== this._frame) {
        this._frame = frame;
        this.invalidate();
      }
      this._fetcher.onSnapshot(snapshot);
      this._passDetail();
    });
  }

  _bindMarketplace() {
    this.registerAction('kind', (tab) => this._chooseKind(tab.getAttribute('data-kind')));
    this.registerAction('input:search', (field) => {
      this._search = field.value;
      this._selected = null;
      this.invalidate();
    });
    this.registerAction('retry', () => this._fetcher.retry());
    this.registerAction('sync', (button) => this._sync(button));
    this.registerAction('validate', (button) =>
      runAction(button, {
        run: () => ostrel.validate(),
        success: t('toast-validate-ok') ?? 'Re-check finished.',
        context: t('marketplace-action-validate') ?? 'Re-check',
      }),
    );
    this.registerAction('open-folder', (button) =>
      runAction(button, {
        run: () => ostrel.openConfigFolder(),
        success: t('toast-folder-opened') ?? 'Config folder opened.',
        context: t('marketplace-action-open-folder') ?? 'Open folder',
      }),
    );
    this.addEventListener('mkt-refresh', () => this._fetcher.retry());
    this.addEventListener('mkt-sync', (event) => this._sync(event.detail.trigger));
    this.addEventListener('mkt-select', (event) => {
      this._selected = event.detail.id;
      this.invalidate();
    });
    this.addEventListener('mkt-navigate', (event) => {
      const { kind, id } = event.detail;
      if (!isMarketplaceKind(kind)) return;
      this._kind = kind;
      this._selected = id;
      this._search = '';
      const field = this.querySelector('#mkt-search');
      if (field) field.value = '';
      this.invalidate();
    });
    this.addEventListener('keydown', (event) => {
      const tab = event.target instanceof Element ? event.target.closest('.nb-mkt-cat') : null;
      if (!tab || !this.contains(tab)) return;
      const tabs = Array.from(this.querySelectorAll('.nb-mkt-cat'));
      handleRovingKey(event, tabs, tabs.indexOf(tab), { onMove: (moved) => this._chooseKind(moved.getAttribute('data-kind')) });
    });
  }

  _chooseKind(kind) {
    if (!isMarketplaceKind(kind) || (kind === this._kind && this._selected === null)) return;
    this._kind = kind;
    this._selected = null;
    this.invalidate();
  }

  _sync(button) {
    return runAction(button, {
      run: () => ostrel.sync(),
      success: t('toast-sync-started') ?? 'Sync started.',
      context: t('sync-now') ?? 'Sync now',
    });
  }

  _selectedItem() {
    const fetcher = this._fetcher;
    if (this._selected === null || fetcher.state !== 'ok') return null;
    return kindItems(fetcher.listing, this._kind).find((item) => item.id === this._selected) || null;
  }

  render() {
    const fetcher = this._fetcher;
    const loaded = fetcher.state === 'ok' ? fetcher.listing : null;
    return (
      marketplaceHeadMarkup(this._snapshot) +
      marketplaceCategoriesMarkup(this._kind, loaded) +
      `<div class="nb-mkt-column" data-key="column">${marketplaceSearchMarkup(fetcher.refreshError)}<nb-marketplace-list data-key="list"></nb-marketplace-list></div>` +
      '<nb-marketplace-detail data-key="detail"></nb-marketplace-detail>' +
      marketplaceFooterMarkup(loaded, this._snapshot)
    );
  }

  afterRender() {
    const fetcher = this._fetcher;
    const list = this.querySelector('nb-marketplace-list');
    if (list && typeof list.setView === 'function')
      list.setView({
        state: fetcher.state,
        listing: fetcher.listing,
        reason: fetcher.reason,
        error: fetcher.error,
        kind: this._kind,
        search: this._search,
        selected: this._selected,
      });
    this._passDetail();
  }

  // The detail also follows the snapshot's MCP checks, which do not render the frame again.
  _passDetail() {
    const detail = this.querySelector('nb-marketplace-detail');
    if (!detail || typeof detail.setView !== 'function') return;
    const item = this._selectedItem();
    const s = this._snapshot || {};
    const mcp = item && this._kind === 'mcp' && Array.isArray(s.mcp_auth) ? s.mcp_auth.find((entry) => entry && entry.id === item.id) || null : null;
    const who = s.verified_identity || {};
    detail.setView({
      item,
      kind: this._kind,
      listing: this._fetcher.listing,
      mcp: item && this._kind === 'mcp' ? mcp : null,
      identity: item && this._kind === 'mcp' ? { email: who.email || null, code: (s.identity && s.identity.code) || null } : null,
      probing: !!(item && this._kind === 'mcp' && s.mcp_auth_probe_in_flight),
    });
  }
}

if (!customElements.get('nb-marketplace')) customElements.define('nb-marketplace', NbMarketplace);
