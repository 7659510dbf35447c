// The marketplace's detail column: the selected item's title and chips, its contents (children
// that lead to their own entries), README, the MCP server's live check and tools, and its path
// with a copy button. A child's choice bubbles to the view as "mkt-navigate" {kind, id}.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { attr } from '../utils/escape.js';
import { detailMcpMarkup } from './marketplace-detail-mcp.js';
import {
  detailContentsMarkup,
  detailEmptyMarkup,
  detailHeadMarkup,
  detailPathMarkup,
  detailReadmeMarkup,
} from './marketplace-detail-sections.js';
import { NbElement } from './nb-element.js';

// How long the copy button says "Copied".
const MKT_COPIED_MS = 1200;

// The fields of the view the detail is drawn from; the snapshot's parts compare by content.
const DETAIL_VIEW_FIELDS = ['item', 'kind', 'listing'];
const DETAIL_SNAPSHOT_FIELDS = ['mcp', 'identity', 'probing'];

class NbMarketplaceDetail extends NbElement {
  onConnect() {
    if (this._view) return;
    this._view = { item: null, kind: 'plugins', listing: null, mcp: null, identity: null, probing: false };
    this._snapshotText = '';
    this._copied = false;
    this._copiedTimer = null;
    this.registerAction('navigate', (button) =>
      this.dispatchEvent(
        new CustomEvent('mkt-navigate', { bubbles: true, detail: { kind: button.getAttribute('data-kind'), id: button.getAttribute('data-id') } }),
      ),
    );
    this.registerAction('copy-path', (button) => this._copyPath(button));
    this.registerAction('recheck', (button) => this._recheck(button));
  }

  setView(view) {
    if (!this._view) this.onConnect();
    const snapshotText = JSON.stringify(DETAIL_SNAPSHOT_FIELDS.map((name) => view[name] ?? null));
    const same = DETAIL_VIEW_FIELDS.every((name) => this._view[name] === view[name]) && snapshotText === this._snapshotText;
    if (same) return;
    if (this._view.item !== view.item) this._clearCopied();
    this._view = { ...view };
    this._snapshotText = snapshotText;
    this.invalidate();
  }

  _clearCopied() {
    clearTimeout(this._copiedTimer);
    this._copiedTimer = null;
    this._copied = false;
  }

  async _copyPath(button) {
    const item = this._view.item;
    if (!item) return;
    const result = await runAction(button, {
      run: () => navigator.clipboard.writeText(item.path),
      success: t('toast-copied') ?? 'Copied to the clipboard.',
      context: t('marketplace-detail-copy') ?? 'Copy',
    });
    if (!result.ok || this._view.item !== item) return;
    this._clearCopied();
    this._copied = true;
    this._copiedTimer = setTimeout(() => {
      this._copiedTimer = null;
      this._copied = false;
      this.invalidate();
    }, MKT_COPIED_MS);
    this.invalidate();
  }

  async _recheck(button) {
    const item = this._view.item;
    if (!item) return;
    await runAction(button, {
      run: () => ostrel.mcpAuthProbe(item.id),
      success: t('mcp-rechecked') ?? 'MCP servers checked again.',
      context: t('mcp-recheck') ?? 'Re-check',
    });
    // The snapshot, not the finished call, says whether a check still runs.
    if (this.isConnected) this._syncRecheck();
  }

  _syncRecheck() {
    const button = this.querySelector('[data-action="recheck"]');
    if (button) button.disabled = !!this._view.probing;
  }

  render() {
    const { item, kind, listing } = this._view;
    if (!item) return detailEmptyMarkup();
    return (
      `<article class="nb-mkt-detail" aria-label="${attr(item.name || item.id)}" data-key="${attr(`${kind}|${item.id}`)}">` +
      detailHeadMarkup(item, kind) +
      detailContentsMarkup(item, listing) +
      detailReadmeMarkup(item) +
      (kind === 'mcp' ? detailMcpMarkup(item, { entry: this._view.mcp, identity: this._view.identity, probing: this._view.probing }) : '') +
      detailPathMarkup(item, this._copied) +
      '</article>'
    );
  }
}

if (!customElements.get('nb-marketplace-detail')) customElements.define('nb-marketplace-detail', NbMarketplaceDetail);
