// The top bar's "More" menu: Settings and the three folder and diagnostics commands, each
// closing the menu first and running under the action contract.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { bindMenu } from '../utils/roving.js';
import { NbElement } from './nb-element.js';

const TOPBAR_ITEMS = [
  { id: 'settings', message: 'topbar-menu-settings', label: 'Settings' },
  { id: 'logs', message: 'menu-open-log-folder', label: 'Open log folder', run: () => ostrel.openLogFolder(), toast: ['toast-log-folder-opened', 'Log folder opened.'] },
  { id: 'bundle', message: 'menu-export-bundle', label: 'Export diagnostic bundle', run: () => ostrel.diagnosticsExportBundle(), toast: ['toast-bundle-exported', 'Diagnostic bundle exported.'] },
  { id: 'config', message: 'menu-open-config', label: 'Open config folder', run: () => ostrel.openConfigFolder(), toast: ['toast-folder-opened', 'Config folder opened.'] },
];

class NbTopbarMenu extends NbElement {
  onConnect() {
    this._open = false;
    this._unsubscribers.push(bindMenu(this, { isOpen: () => this._open, close: (focusButton) => this.close(focusButton) }));
    this.registerAction('toggle', () => (this._open ? this.close(true) : this.openMenu()));
    this.registerAction('item', (trigger) => this._run(trigger.getAttribute('data-item')));
  }

  get isOpen() {
    return this._open;
  }

  openMenu() {
    this._open = true;
    this._focusFirst = true;
    this.invalidate();
  }

  close(focusButton) {
    if (!this._open) return;
    this._open = false;
    this._focusButton = focusButton;
    this.invalidate();
  }

  _run(id) {
    const item = TOPBAR_ITEMS.find((row) => row.id === id);
    if (!item) return;
    this.close(true);
    if (!item.run) {
      const tab = document.getElementById('nb-tab-settings');
      if (tab) tab.click();
      return;
    }
    const label = t(item.message) ?? item.label;
    // The item is gone once the menu closes: no trigger to mark busy.
    runAction(null, {
      run: item.run,
      success: () => t(item.toast[0]) ?? item.toast[1],
      context: label,
    });
  }

  render() {
    const label = t('topbar-menu-label') ?? 'More';
    const menu = this._open
      ? `<div class="nb-topbar-menu__menu nb-menu" id="nb-topbar-menu" role="menu" aria-label="${attr(label)}">` +
        TOPBAR_ITEMS.map(
          (item) =>
            `<button type="button" role="menuitem" tabindex="-1" class="nb-menu__item" data-key="${attr(item.id)}" data-action="item" data-item="${attr(item.id)}">${escapeHtml(t(item.message) ?? item.label)}</button>`,
        ).join('') +
        `</div>`
      : '';
    return (
      `<button type="button" class="nb-topbar-menu__button" data-action="toggle" aria-haspopup="menu" aria-expanded="${this._open}"${this._open ? ' aria-controls="nb-topbar-menu"' : ''} aria-label="${attr(label)}" title="${attr(label)}"><span aria-hidden="true">⋯</span></button>` +
      menu
    );
  }

  afterRender() {
    if (this._open && this._focusFirst) {
      this._focusFirst = false;
      const first = this.querySelector('[role="menuitem"]');
      if (first) first.focus();
    } else if (!this._open && this._focusButton) {
      this._focusButton = false;
      this.querySelector('.nb-topbar-menu__button').focus();
    }
  }
}

if (!customElements.get('nb-topbar-menu')) customElements.define('nb-topbar-menu', NbTopbarMenu);
