// A badge summing up the agents: the gateway first (unsettled probe, unreachable), then the
// snapshot's fleet record, its "set_up" part for scope "set-up" and its "all" part otherwise.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { toneBadge } from '../utils/verdict.js';
import { NbElement } from './nb-element.js';

// {kind, text} for a snapshot and scope.
export function overallBadge(snapshot, scope) {
  const gateway = (snapshot && snapshot.gateway_status) || {};
  if (gateway.settled !== true) {
    const code = gateway.code || 'unknown';
    return { kind: 'muted', text: t(`gateway-state-${code}`, { latency: gateway.latency_ms ?? '?', reason: gateway.reason ?? '' }) ?? code };
  }
  if (gateway.tone === 'err') return { kind: 'err', text: t('agents-status-cloud-gateway-unreachable') ?? 'Gateway unreachable' };
  const fleets = snapshot && snapshot.agent_fleet;
  const fleet = fleets && (scope === 'set-up' ? fleets.set_up : fleets.all);
  if (!fleet || !Number(fleet.total)) {
    const id = scope === 'set-up' ? 'agents-fleet-none-set-up' : 'agents-fleet-none-enabled';
    return { kind: 'muted', text: t(id) ?? (scope === 'set-up' ? 'No agent set up' : 'No agent enabled') };
  }
  const text = (fleet.headline && t(`agents-fleet-${fleet.headline}`)) ?? t('agents-fleet-checking') ?? 'checking…';
  return { kind: toneBadge(fleet.state), text };
}

class NbOverallBadge extends NbElement {
  onConnect() {
    this._snapshot = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
  }

  render() {
    const badge = overallBadge(this._snapshot, this.getAttribute('scope'));
    return `<span class="nb-badge nb-badge--${badge.kind}">${escapeHtml(badge.text)}</span>`;
  }
}

if (!customElements.get('nb-overall-badge')) customElements.define('nb-overall-badge', NbOverallBadge);
