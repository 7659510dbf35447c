// The rail's tab list: owns the active tab and shows its panel. Every open starts on the
// default tab.
import { t } from '../i18n.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { TABS, readInitialTab, shortcut, showTabPanel } from '../utils/rail-tabs.js';
import { NbElement } from './nb-element.js';

class NbRail extends NbElement {
  onConnect() {
    if (!this._tab) this._tab = readInitialTab();
    this._focusPanel = false;
    this.registerAction('tab', (trigger) => this.activate(trigger.getAttribute('data-tab'), { focus: false }));
  }

  get activeTab() {
    return this._tab;
  }

  activate(tab, options = {}) {
    if (!TABS.some((row) => row.tab === tab)) return;
    this._tab = tab;
    this._focusPanel = !!options.focus;
    this.invalidate();
  }

  render() {
    const buttons = TABS.map((row) => {
      const label = t(row.message) ?? row.label;
      const active = row.tab === this._tab;
      return `<button type="button" role="tab" id="nb-tab-${attr(row.tab)}" class="nb-rail__tab" data-key="${attr(row.tab)}" data-tab="${attr(row.tab)}" data-action="tab" aria-controls="nb-panel-${attr(row.tab)}" aria-selected="${active}" tabindex="${active ? 0 : -1}" title="${attr(shortcut(row.key))}"><span class="nb-rail__label">${escapeHtml(label)}</span></button>`;
    }).join('');
    return `<nav class="nb-rail__tabs" role="tablist" aria-orientation="vertical">${buttons}</nav>`;
  }

  afterRender() {
    showTabPanel(this._tab, { focus: this._focusPanel });
    this._focusPanel = false;
  }
}

if (!customElements.get('nb-rail')) customElements.define('nb-rail', NbRail);
