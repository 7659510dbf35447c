// The agents step of the setup overlay: the first-use run's rows as they land, or else the
// cards of the enabled agents, each set up through the one host repair sequence.
import { t } from '../i18n.js';
import { announce } from '../utils/announce.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { HOST_ID } from '../utils/host-ids.js';
import { repairHost } from '../utils/host-actions.js';
import { reportHostSuccess } from '../utils/host-action-messages.js';
import { notifyErr } from '../utils/notify.js';
import { NbElement } from './nb-element.js';

const RUN_GLYPH = { pending: '·', probing: '…', generating: '…', installing: '…', done: '✓', failed: '✗', skipped: '–' };
const SYNC_LABEL = { pending: 'Waiting', installing: 'Syncing…', done: 'Synced ✓', failed: 'Sync failed ✗' };

function runDetail(row) {
  if (row.status === 'failed') return row.error || 'failed';
  if (row.status === 'skipped') return 'not detected on this device';
  return String(row.status ?? '');
}

function hostNameOf(host) {
  return host.display_name || host.id;
}

class NbSetupAgents extends NbElement {
  onConnect() {
    this._hosts = [];
    this._run = null;
    this._busy = new Set();
    this._failedStage = new Map();
    this.useSnapshot((snapshot) => {
      this._hosts = Array.isArray(snapshot && snapshot.host_apps) ? snapshot.host_apps.slice() : [];
      this._run = (snapshot && snapshot.first_run) || null;
      this.invalidate();
    });
    this.ostrelSubscribe('setup.progress', (run) => {
      this._run = run || null;
      this.invalidate();
    });
    this.ostrelSubscribe('host.changed', (entry) => {
      if (!entry || !entry.id) return;
      const at = this._hosts.findIndex((host) => host.id === entry.id);
      if (at >= 0) this._hosts[at] = entry;
      else this._hosts.push(entry);
      this.invalidate();
    });
    this.registerAction('set-up', (button) => this._setUp(button.getAttribute('data-host-id')));
  }

  async _setUp(hostId) {
    if (!hostId || this._busy.has(hostId)) return;
    const host = this._hosts.find((entry) => entry.id === hostId);
    const runRow = this._run && Array.isArray(this._run.hosts) ? this._run.hosts.find((row) => row.host_id === hostId) : null;
    const name = host ? hostNameOf(host) : (runRow && runRow.display_name) || hostId;
    this._busy.add(hostId);
    this._failedStage.delete(hostId);
    this.invalidate();
    try {
      const path = await repairHost(hostId);
      reportHostSuccess(hostId, t('toast-agent-added', { name, path }) ?? `${name} added — profile written to ${path}.`);
    } catch (error) {
      const stage = error && error.stage ? error.stage : 'probe';
      this._failedStage.set(hostId, stage);
      notifyErr(error && error.cause !== undefined ? error.cause : error, t(`setup-install-stage-${stage}`) ?? stage);
    } finally {
      this._busy.delete(hostId);
      this.invalidate();
    }
  }

  _renderRun(run) {
    const rows = Array.isArray(run.hosts) ? run.hosts : [];
    const done = rows.filter((row) => row.status === 'done').length;
    announce(t('setup-agents-progress', { done, total: rows.length }) ?? `${done} of ${rows.length} agents set up`);
    const items = rows.map((row) => {
      const id = String(row.host_id ?? '');
      const retry =
        row.status === 'failed'
          ? `<button type="button" class="nb-btn-ghost" data-action="set-up" data-host-id="${attr(id)}"${this._busy.has(id) ? ' disabled aria-busy="true"' : ''}>Retry</button>`
          : '';
      return (
        `<li class="nb-setup-run__row nb-setup-run__row--${attr(row.status)}" data-key="run-${attr(id)}" data-host-id="${attr(id)}">` +
        `<span class="nb-setup-run__glyph" aria-hidden="true">${escapeHtml(RUN_GLYPH[row.status] ?? '·')}</span>` +
        `<span class="nb-setup-run__name">${escapeHtml(row.display_name || id)}</span>` +
        `<span class="nb-setup-run__detail">${escapeHtml(runDetail(row))}</span>${retry}</li>`
      );
    });
    const sync = SYNC_LABEL[run.sync] ?? String(run.sync ?? '');
    items.push(
      `<li class="nb-setup-run__row" data-key="run-sync"><span class="nb-setup-run__glyph" aria-hidden="true"></span>` +
        `<span class="nb-setup-run__name">Plugins &amp; skills</span><span class="nb-setup-run__detail">${escapeHtml(sync)}</span></li>`,
    );
    return `<ul class="nb-setup-run" data-key="run">${items.join('')}</ul>`;
  }

  _control(host) {
    const id = String(host.id);
    const verdict = host.verdict || {};
    if (verdict.is_installed === true)
      return `<button type="button" class="nb-btn-ghost" disabled>${escapeHtml(t('setup-agents-installed') ?? 'Installed')}</button>`;
    if (host.can_verify !== false && (host.health === null || host.health === undefined))
      return `<span class="nb-setup-card__checking">${escapeHtml(t('agent-state-checking') ?? 'Checking…')}</span>`;
    const label = verdict.is_set_up === true ? 'Repair' : (t('setup-agents-install') ?? 'Set up');
    const busy = this._busy.has(id);
    const stage = this._failedStage.get(id);
    return (
      `<button type="button" class="nb-btn-primary" data-action="set-up" data-host-id="${attr(id)}"` +
      `${stage ? ` data-failed-stage="${attr(stage)}"` : ''}${busy ? ' disabled aria-busy="true"' : ''}>${escapeHtml(label)}</button>`
    );
  }

  _renderCards() {
    const hosts = this._hosts.filter((host) => host && host.enabled === true);
    if (!hosts.length) return `<p class="nb-setup-agents__empty">${escapeHtml(t('setup-agents-empty') ?? 'No agent is enabled.')}</p>`;
    const cards = hosts.map((host) => {
      const kind = t(`agent-kind-${host.kind}`) ?? String(host.kind ?? '');
      const note =
        host.id === HOST_ID.CLAUDE_DESKTOP && host.verdict?.is_installed !== true
          ? `<p class="nb-setup-card__note">After setup, approve the downloaded profile in the device-management settings.</p>`
          : '';
      return (
        `<li class="nb-setup-card" data-key="card-${attr(host.id)}" data-host-id="${attr(host.id)}"><div class="nb-setup-card__text">` +
        `<p class="nb-setup-card__name">${escapeHtml(`${hostNameOf(host)} · ${kind}`)}</p>` +
        `<p class="nb-setup-card__description">${escapeHtml(host.description ?? '')}</p>${note}</div>${this._control(host)}</li>`
      );
    });
    return (
      `<p class="nb-setup-agents__lede">${escapeHtml(t('setup-agents-lede') ?? '')}</p>` +
      `<ul class="nb-setup-agents__cards" data-key="cards">${cards.join('')}</ul>`
    );
  }

  render() {
    const run = this._run;
    return run && run.active === true ? this._renderRun(run) : this._renderCards();
  }
}

if (!customElements.get('nb-setup-agents')) customElements.define('nb-setup-agents', NbSetupAgents);
