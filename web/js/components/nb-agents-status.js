// The three connection pills above the agent rows (cloud sign-in, local proxy, session token);
// each opens the Status tab.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { fmtDurationLong } from '../utils/format.js';
import { activateRailTab } from '../utils/rail-tabs.js';
import { toneDot } from '../utils/verdict.js';
import { NbElement } from './nb-element.js';

function verdictOr(verdict, tone, code) {
  return { tone: (verdict && verdict.tone) || tone, code: (verdict && verdict.code) || code };
}

// [{pill, tone, text}] in display order.
function statusPills(snapshot) {
  const s = snapshot || {};
  const identity = s.verified_identity || {};
  const cloud = verdictOr(s.identity, 'unknown', 'signed-out');
  const proxyHealth = s.local_proxy || {};
  const proxy = verdictOr(proxyHealth.verdict, 'unknown', 'unknown');
  const token = verdictOr(s.token, 'unknown', 'missing');
  const ttl = s.cached_token ? fmtDurationLong(s.cached_token.ttl_seconds) : '—';
  return [
    { pill: 'cloud', ...cloud, text: t(`agents-status-cloud-${cloud.code}`, { email: identity.email || identity.user_id || '' }) ?? cloud.code },
    {
      pill: 'proxy',
      ...proxy,
      text: t(`agents-status-proxy-${proxy.code}`, { latency: proxyHealth.latency_ms ?? '?', status: proxyHealth.http_status ?? '—' }) ?? proxy.code,
    },
    { pill: 'token', ...token, text: t(`agents-status-token-${token.code}`, { ttl }) ?? token.code },
  ];
}

class NbAgentsStatus extends NbElement {
  onConnect() {
    this._snapshot = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('status', () => activateRailTab('status', { focus: true }));
  }

  render() {
    const pills = statusPills(this._snapshot)
      .map(
        (pill) =>
          `<button type="button" class="nb-agents-status__pill" data-action="status" data-pill="${attr(pill.pill)}" data-tone="${attr(pill.tone)}">` +
          `<span class="nb-dot ${toneDot(pill.tone)}" aria-hidden="true"></span><span>${escapeHtml(pill.text)}</span></button>`,
      )
      .join('');
    return `<div class="nb-agents-status" role="group" aria-label="${attr(t('agents-status-group-aria') ?? 'Connection status')}">${pills}</div>`;
  }
}

if (!customElements.get('nb-agents-status')) customElements.define('nb-agents-status', NbAgentsStatus);
