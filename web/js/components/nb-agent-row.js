// One agent in the Agents list: logo, name and reason (opening the drawer), a probing dot, the
// state badge, the recommended and secondary actions (one at a time) and a chevron.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { hostName, performHostAction, statusOf } from '../utils/host-actions.js';
import { fillHostLogos, hostLogoMarkup, stateBadgeMarkup } from './agent-drawer-parts.js';
import { NbElement, reactive } from './nb-element.js';
import { openAgentDrawer } from './nb-agent-drawer.js';

class NbAgentRow extends NbElement {
  onConnect() {
    this._busy = this._busy || null;
    this.registerAction('details', (trigger) => {
      if (this.host) openAgentDrawer('detail', this.host.id, trigger);
    });
    this.registerAction('host-action', (trigger) => this._run(trigger.getAttribute('data-code')));
  }

  async _run(code) {
    const host = this.host;
    if (this._busy || !host || !code) return;
    this._busy = code;
    this.invalidate();
    try {
      await performHostAction(code, host);
    } finally {
      this._busy = null;
      this.invalidate();
    }
  }

  _actionButton(action, primary) {
    if (!action) return '';
    const busy = this._busy === action.code;
    const style = primary ? 'primary' : 'ghost';
    const label = busy ? (t('agent-action-working') ?? 'Working…') : action.label + (action.code === 'download' ? ' ↗' : '');
    return (
      `<button type="button" class="nb-btn-${style} nb-agent-row__action" data-action="host-action" data-code="${attr(action.code)}"` +
      `${this._busy ? ' disabled' : ''}${busy ? ' aria-busy="true"' : ''}>${escapeHtml(label)}</button>`
    );
  }

  render() {
    const host = this.host;
    if (!host) return '';
    const status = statusOf(host);
    const name = hostName(host);
    return (
      `<div class="nb-agent-row">` +
      hostLogoMarkup(host, 'nb-agent-row__logo') +
      `<button type="button" class="nb-agent-row__main" data-action="details" title="${attr(t('agent-open-details') ?? 'Show details')}">` +
      `<span class="nb-agent-row__name">${escapeHtml(name)}</span><span class="nb-agent-row__reason">${escapeHtml(status.reason)}</span></button>` +
      (host.probe_in_flight === true
        ? `<span class="nb-dot nb-dot--probing nb-agent-row__probing" role="img" aria-label="${attr(t('agent-state-checking') ?? 'Checking…')}"></span>`
        : '') +
      stateBadgeMarkup(status) +
      `<span class="nb-agent-row__actions">${this._actionButton(status.action, status.tone !== 'ok')}${this._actionButton(status.secondary, false)}</span>` +
      `<span class="nb-agent-row__chevron" aria-hidden="true">›</span></div>`
    );
  }

  afterRender() {
    fillHostLogos(this);
  }
}

reactive(NbAgentRow.prototype, 'host');

if (!customElements.get('nb-agent-row')) customElements.define('nb-agent-row', NbAgentRow);
