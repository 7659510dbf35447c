// The agent drawer: a modal slide-over at body level, in detail mode (one agent) or add mode
// (every agent that could be added). Escape, "✕" and the scrim close it and focus goes back to
// its opener; Tab stays inside and the page behind is inert. One action runs at a time.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { filterToSave, nextFilterDraft } from '../utils/agent-drawer-actions.js';
import { setBackgroundInert, trapTab } from '../utils/focus-trap.js';
import { performHostAction } from '../utils/host-actions.js';
import { addHost, openHostConfig, removeHost, setModelFilter, turnOffHost } from './agent-drawer-actions.js';
import { addMarkup } from './agent-drawer-add.js';
import { detailMarkup, goneMarkup } from './agent-drawer-detail.js';
import { fillHostLogos } from './agent-drawer-parts.js';
import { NbElement } from './nb-element.js';

const DRAWER_TITLE_ID = 'nb-agent-drawer-title';

class NbAgentDrawer extends NbElement {
  onConnect() {
    if (!this._hosts) {
      this._hosts = [];
      this._gated = false;
      this._mode = null;
      this._hostId = null;
      this._busy = null;
      this._reset();
    }
    // The token warning follows the cached token's lifetime, which the hand-over from the list
    // treats as a probe time and skips.
    this.useSnapshot((snapshot) => {
      const ttl = snapshot && snapshot.cached_token ? snapshot.cached_token.ttl_seconds : null;
      if (ttl === this._tokenTtl) return;
      this._tokenTtl = ttl;
      if (this._mode) this.invalidate();
    });
    this.registerAction('close', () => this.close());
    this.registerAction('host-action', (trigger) => {
      const host = this._host();
      const code = trigger.getAttribute('data-code');
      if (host) this._exclusive(host.id, code, () => performHostAction(code, host));
    });
    this.registerAction('open-config', () => {
      const host = this._host();
      if (host) this._exclusive(host.id, 'open-config', () => openHostConfig(host));
    });
    this.registerAction('change:filter', (box) => {
      const host = this._host();
      if (!host || this._filterBusy) return;
      this._draft = nextFilterDraft(host, this._draft, box.getAttribute('data-surface'), box.checked);
      this.invalidate();
    });
    this.registerAction('filter-save', () => this._saveFilter(false));
    this.registerAction('filter-reset', () => this._saveFilter(true));
    this.registerAction('remove-ask', () => {
      this._confirmRemove = true;
      this.invalidate();
    });
    this.registerAction('remove-cancel', () => {
      this._confirmRemove = false;
      this.invalidate();
    });
    this.registerAction('remove-confirm', () => {
      const host = this._host();
      if (!host) return;
      this._exclusive(host.id, 'remove', async () => {
        const outcome = await removeHost(host);
        this._confirmRemove = false;
        if (outcome === 'removed') this.close();
      });
    });
    const addAction = (name, code, run) =>
      this.registerAction(name, (trigger) => {
        const host = this._hosts.find((h) => h.id === trigger.getAttribute('data-host'));
        if (host) this._exclusive(host.id, code, () => run(host));
      });
    addAction('add-add', 'add', addHost);
    addAction('add-turn-off', 'turn-off', turnOffHost);
    addAction('add-download', 'download', (host) => performHostAction('download', host));
    const onKey = (event) => {
      // A dialog opened from the drawer (the Cowork picker) makes it inert and handles its own keys.
      if (!this._mode || this.inert) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        this.close();
        return;
      }
      const panel = this.querySelector('.nb-drawer');
      if (panel) trapTab(event, panel);
    };
    document.addEventListener('keydown', onKey, true);
    this._unsubscribers.push(() => document.removeEventListener('keydown', onKey, true));
  }

  onDisconnect() {
    if (this._mode) this.close();
  }

  _reset() {
    this._draft = null;
    this._filterBusy = false;
    this._confirmRemove = false;
  }

  get mode() {
    return this._mode;
  }

  // The list hands over its hosts (snapshot order) and the snapshot's `hosts_gated` flag.
  update(hosts, gated) {
    this._hosts = Array.isArray(hosts) ? hosts.filter(Boolean) : [];
    this._gated = !!gated;
    if (this._mode) this.invalidate();
  }

  open(mode, hostId, opener) {
    const nextMode = mode === 'add' ? 'add' : 'detail';
    const nextHost = nextMode === 'detail' ? hostId : null;
    if (nextMode !== this._mode || nextHost !== this._hostId) this._reset();
    this._opener = opener || document.activeElement;
    this._mode = nextMode;
    this._hostId = nextHost;
    this._focusClose = true;
    document.body.classList.add('is-drawer-open');
    setBackgroundInert(true, this);
    this.invalidate();
  }

  close() {
    if (!this._mode) return;
    this._mode = null;
    this._hostId = null;
    this._reset();
    document.body.classList.remove('is-drawer-open');
    setBackgroundInert(false);
    this.invalidate();
    const opener = this._opener;
    this._opener = null;
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  }

  _host() {
    return this._mode === 'detail' ? this._hosts.find((host) => host.id === this._hostId) || null : null;
  }

  async _exclusive(hostId, code, run) {
    if (this._busy) return;
    this._busy = { hostId, code };
    this.invalidate();
    try {
      await run();
    } finally {
      this._busy = null;
      this.invalidate();
    }
  }

  async _saveFilter(reset) {
    const host = this._host();
    if (!host || this._filterBusy || (!reset && !this._draft)) return;
    this._filterBusy = true;
    this.invalidate();
    const saved = await setModelFilter(host, reset ? null : filterToSave(this._draft));
    this._filterBusy = false;
    if (saved) this._draft = null;
    this.invalidate();
  }

  render() {
    if (!this._mode) return '';
    let content;
    if (this._mode === 'add') {
      content = addMarkup(this._hosts, this._gated, DRAWER_TITLE_ID, this._busy);
    } else {
      const host = this._host();
      const busy = this._busy ? (this._busy.hostId === this._hostId ? this._busy.code : 'other') : null;
      content = host
        ? detailMarkup(host, this._tokenTtl, DRAWER_TITLE_ID, { busy, draft: this._draft, filterBusy: this._filterBusy, confirmRemove: this._confirmRemove })
        : goneMarkup(DRAWER_TITLE_ID);
    }
    const panelKey = `${this._mode}:${this._hostId ?? ''}`;
    return (
      `<div class="nb-drawer__backdrop" data-action="close" data-key="scrim"></div>` +
      `<div class="nb-drawer nb-agent-drawer" role="dialog" aria-modal="true" aria-labelledby="${DRAWER_TITLE_ID}" data-key="${attr(panelKey)}">` +
      `<header class="nb-agent-drawer__head">${content.head}` +
      `<button type="button" class="nb-agent-drawer__close" data-action="close" aria-label="${attr(t('drawer-close') ?? 'Close')}">${escapeHtml('✕')}</button></header>` +
      `<div class="nb-agent-drawer__body nb-scroll">${content.body}</div></div>`
    );
  }

  afterRender() {
    fillHostLogos(this);
    if (!this._mode || !this._focusClose) return;
    this._focusClose = false;
    const button = this.querySelector('.nb-agent-drawer__close');
    if (button) button.focus();
  }
}

if (!customElements.get('nb-agent-drawer')) customElements.define('nb-agent-drawer', NbAgentDrawer);

export function openAgentDrawer(mode, hostId, opener) {
  const drawer = document.querySelector('nb-agent-drawer');
  if (drawer && typeof drawer.open === 'function') drawer.open(mode, hostId, opener);
}
