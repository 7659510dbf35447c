// The rail: the tab list in the shell's order with counts and shortcuts, the sliding indicator
// of the active tab, and the account control at its foot. It owns the active tab and shows its
// panel; every open starts on the default tab.
import { t } from '../i18n.js';
import { onOstrelEvent } from '../events/ostrel-events.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { TABS, readInitialTab, shortcut, showTabPanel } from '../utils/rail-tabs.js';
import { handleRovingKey } from '../utils/roving.js';
import { NbElement } from './nb-element.js';
import './nb-rail-profile.js';

const RAIL_GLYPH_PATHS = {
  account: '<circle cx="12" cy="8" r="4"/><path d="M4 20c1.5-4 4.5-6 8-6s6.5 2 8 6"/>',
  marketplace: '<path d="M4 9h16l-1.5 11h-13z"/><path d="M8 9V7a4 4 0 0 1 8 0v2"/>',
  agents: '<rect x="4" y="7" width="16" height="12" rx="3"/><path d="M12 3v4M9 13h.01M15 13h.01"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  status: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
  activity: '<path d="M5 5h14M5 10h14M5 15h9M5 20h6"/>',
};

function railGlyph(tab) {
  return `<svg class="nb-rail__glyph" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${RAIL_GLYPH_PATHS[tab] || ''}</svg>`;
}

function railCount(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

class NbRail extends NbElement {
  onConnect() {
    if (!this._tab) this._tab = readInitialTab();
    this._focusPanel = false;
    this._agentCount = this._agentCount || 0;
    this._marketCount = this._marketCount || 0;
    this.registerAction('tab', (trigger) => this.activate(trigger.getAttribute('data-tab'), { focus: false }));
    this.useSnapshot((snapshot) => {
      const fleet = snapshot && snapshot.agent_fleet;
      const count = railCount(fleet && fleet.set_up && fleet.set_up.total);
      if (count === this._agentCount) return;
      this._agentCount = count;
      this.invalidate();
    });
    this._unsubscribers.push(
      onOstrelEvent('mkt:count', (event) => {
        const count = railCount(event.detail && event.detail.total);
        if (count === this._marketCount) return;
        this._marketCount = count;
        this.invalidate();
      }),
    );
    const onResize = () => this._placeIndicator();
    window.addEventListener('resize', onResize);
    this._unsubscribers.push(() => window.removeEventListener('resize', onResize));
    if (!this._keysBound) {
      this._keysBound = true;
      this.addEventListener('keydown', (event) => this._onKey(event));
    }
    const initial = this._tab;
    queueMicrotask(() => this.activate(initial, { focus: false }));
  }

  get activeTab() {
    return this._tab;
  }

  activate(tab, options = {}) {
    if (!TABS.some((row) => row.tab === tab)) return;
    this._tab = tab;
    this._focusPanel = this._focusPanel || !!options.focus;
    this.invalidate();
  }

  // The routing helper's name for the same call.
  activateTab(tab, options) {
    this.activate(tab, options);
  }

  _onKey(event) {
    const list = event.target instanceof Element ? event.target.closest('[role="tab"]') : null;
    if (!list || !this.contains(list)) return;
    const tabs = Array.from(this.querySelectorAll('.nb-rail__tab'));
    handleRovingKey(event, tabs, tabs.indexOf(list), {
      orientation: 'vertical',
      onMove: (item) => this.activate(item.getAttribute('data-tab'), { focus: false }),
    });
  }

  _count(row) {
    if (row.tab === 'agents') return this._agentCount;
    if (row.tab === 'marketplace') return this._marketCount;
    return 0;
  }

  render() {
    const buttons = TABS.map((row) => {
      const label = t(row.message) ?? row.label;
      const active = row.tab === this._tab;
      const count = row.count ? this._count(row) : 0;
      const keys = shortcut(row.key);
      return (
        `<button type="button" role="tab" id="nb-tab-${attr(row.tab)}" class="nb-rail__tab" data-key="${attr(row.tab)}" data-tab="${attr(row.tab)}" data-action="tab" aria-controls="nb-panel-${attr(row.tab)}" aria-selected="${active}" tabindex="${active ? 0 : -1}" title="${attr(keys)}" aria-keyshortcuts="${attr(`Control+${row.key}`)}">` +
        railGlyph(row.tab) +
        `<span class="nb-rail__label">${escapeHtml(label)}</span>` +
        (count ? `<span class="nb-rail__count">${count}</span>` : '') +
        `<span class="nb-rail__shortcut" aria-hidden="true">${escapeHtml(keys)}</span></button>`
      );
    }).join('');
    return (
      `<span class="nb-rail__indicator" aria-hidden="true"></span>` +
      `<div class="nb-rail__section-label">${escapeHtml(t('nav-section-navigate') ?? 'Navigate')}</div>` +
      `<div class="nb-rail__tabs" role="tablist" aria-orientation="vertical" aria-label="Sections">${buttons}</div>` +
      `<div class="nb-rail__spacer"></div><hr class="nb-rail__divider">` +
      `<nb-rail-profile></nb-rail-profile>`
    );
  }

  afterRender() {
    showTabPanel(this._tab, { focus: this._focusPanel });
    this._focusPanel = false;
    cancelAnimationFrame(this._indicatorFrame);
    this._indicatorFrame = requestAnimationFrame(() => this._placeIndicator());
  }

  _placeIndicator() {
    const tab = this.querySelector('.nb-rail__tab[aria-selected="true"]');
    if (!tab) return;
    const y = tab.getBoundingClientRect().top - this.getBoundingClientRect().top + this.scrollTop;
    this.style.setProperty('--nb-rail-active-y', `${Math.round(y)}px`);
    this.style.setProperty('--nb-rail-active-h', `${tab.offsetHeight}px`);
    this.setAttribute('data-active-ready', 'true');
  }
}

if (!customElements.get('nb-rail')) customElements.define('nb-rail', NbRail);
