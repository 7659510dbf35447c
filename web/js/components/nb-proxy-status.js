// The local proxy group of the Status tab: the proxy's health and the inference catalog.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { catalogView } from '../utils/catalog-view.js';
import { proxyHealthCard } from '../utils/cloud-views.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { HOST_ID } from '../utils/host-ids.js';
import { toneSection, worstTone } from '../utils/verdict.js';
import { actionButton, placeholderCard, publishGroupTone, statusCard } from './cloud-status-sections.js';
import { openAgentDrawer } from './nb-agent-drawer.js';
import { NbElement } from './nb-element.js';

function providerGroup(provider) {
  const chips = provider.models.map((model) => `<li class="nb-chip">${escapeHtml(model)}</li>`).join('');
  return (
    `<section class="nb-status-provider" aria-label="${attr(provider.name)}">` +
    `<p class="nb-status-provider__head"><strong>${escapeHtml(provider.name)}</strong>` +
    (provider.clients ? ` <span class="nb-status__detail">${escapeHtml(provider.clients)}</span>` : '') +
    ` <span class="nb-status__detail">${escapeHtml(`${provider.count} ${provider.count === 1 ? 'model' : 'models'}`)}</span></p>` +
    (provider.issue ? `<p class="nb-status-provider__issue">${escapeHtml(provider.issue)}</p>` : '') +
    (chips ? `<ul class="nb-chip-list">${chips}</ul>` : '') +
    `</section>`
  );
}

function endpointsBody(view) {
  const stale = view.stale ? `<p class="nb-status-card__error">${escapeHtml(view.stale)}</p>` : '';
  const groups = view.empty ? `<p class="nb-status__detail">${escapeHtml(view.empty)}</p>` : view.providers.map(providerGroup).join('');
  return stale + groups;
}

class NbProxyStatus extends NbElement {
  onConnect() {
    this._snapshot = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('proxy-reset-secret', (trigger) => {
      const question = t('status-proxy-reset-secret-confirm') ?? 'Reset the local proxy secret?';
      if (!window.confirm(question)) return undefined;
      return runAction(trigger, {
        run: () => ostrel.proxyResetSecret(),
        success: t('status-proxy-reset-secret-done') ?? 'Local proxy secret reset.',
        context: t('status-proxy-reset-secret') ?? 'Reset local proxy secret',
      });
    });
    this.registerAction('proxy-desktop-models', (trigger) => openAgentDrawer('detail', HOST_ID.CLAUDE_DESKTOP, trigger));
  }

  render() {
    const healthTitle = t('status-proxy-health') ?? 'Health';
    const endpointsTitle = t('status-proxy-endpoints') ?? 'Models';
    if (!this._snapshot)
      return `<div class="nb-status__board">${placeholderCard('health', healthTitle)}${placeholderCard('endpoints', endpointsTitle)}</div>`;
    const health = proxyHealthCard(this._snapshot);
    const view = catalogView(this._snapshot);
    const healthCard = statusCard({
      card: 'health',
      title: healthTitle,
      ...health,
      actions: health.canReset
        ? actionButton('proxy-reset-secret', t('status-proxy-reset-secret') ?? 'Reset local proxy secret', { kind: 'danger' })
        : '',
    });
    const desktop = t('status-proxy-endpoints-desktop', { count: view.desktopCount }) ?? `${view.desktopCount} Claude Desktop models`;
    const endpointsCard = statusCard({
      card: 'endpoints',
      title: endpointsTitle,
      tone: view.tone,
      value: view.totalText,
      label: toneSection(view.tone),
      body: endpointsBody(view),
      actions: actionButton('proxy-desktop-models', desktop),
    });
    return `<div class="nb-status__board">${healthCard}${endpointsCard}</div>`;
  }

  afterRender() {
    if (!this._snapshot) {
      publishGroupTone(this, null);
      return;
    }
    publishGroupTone(this, worstTone(proxyHealthCard(this._snapshot).tone, catalogView(this._snapshot).tone));
  }
}

if (!customElements.get('nb-proxy-status')) customElements.define('nb-proxy-status', NbProxyStatus);
