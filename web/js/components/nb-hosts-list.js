// The Agents tab: heading with the overall badge, "Add agent" and "Re-check all", the status
// pills, the sync and problem banners, and one row per listed agent (installed here, or settings
// left behind). Hosts come from the snapshot and from "host.changed"; an update equal by sameHost
// changes nothing on screen.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { sameHost } from '../utils/host-diff.js';
import { performHostAction, statusOf } from '../utils/host-actions.js';
import { problemBannerMarkup, waitingLeader } from './agents-banners.js';
import { NbElement } from './nb-element.js';
import { openAgentDrawer } from './nb-agent-drawer.js';
import './nb-agent-row.js';
import './nb-agents-status.js';
import './nb-overall-badge.js';
import './nb-sync-banner.js';

class NbHostsList extends NbElement {
  onConnect() {
    if (!this._hosts) {
      this._hosts = new Map();
      this._order = [];
      this._snapshot = null;
      this._bannerBusy = false;
      this._handed = { hosts: null, gated: false };
    }
    this.useSnapshot((snapshot) => this._onSnapshot(snapshot));
    this.ostrelSubscribe('host.changed', (entry) => this._onHostChanged(entry));
    this.registerAction('add', (trigger) => openAgentDrawer('add', null, trigger));
    this.registerAction('reverify-all', (trigger) => this._reverifyAll(trigger));
    this.registerAction('banner-action', () => this._runBanner());
  }

  get hosts() {
    return this._order.map((id) => this._hosts.get(id));
  }

  _onSnapshot(snapshot) {
    this._snapshot = snapshot;
    const list = snapshot && Array.isArray(snapshot.host_apps) ? snapshot.host_apps : [];
    const next = new Map();
    for (const entry of list) {
      if (!entry || !entry.id) continue;
      const known = this._hosts.get(entry.id);
      next.set(entry.id, known && sameHost(known, entry) ? known : entry);
    }
    this._hosts = next;
    this._order = Array.from(next.keys());
    this.invalidate();
  }

  _onHostChanged(entry) {
    if (!entry || !entry.id) return;
    const known = this._hosts.get(entry.id);
    if (known && sameHost(known, entry)) return;
    if (!known) this._order.push(entry.id);
    this._hosts.set(entry.id, entry);
    this.invalidate();
  }

  _listed() {
    return this.hosts.filter((host) => statusOf(host).isListed);
  }

  _reverifyAll(trigger) {
    const probes = [ostrel.hostProxyProbe()];
    for (const host of this._listed()) if (host.can_verify !== false) probes.push(ostrel.hostProbe(host.id));
    return runAction(trigger, {
      run: async () => {
        const outcomes = await Promise.allSettled(probes);
        const failed = outcomes.find((outcome) => outcome.status === 'rejected');
        if (failed) throw failed.reason;
      },
      success: null,
      context: t('agents-action-reverify-all') ?? 'Re-check all',
    });
  }

  async _runBanner() {
    const leader = waitingLeader(this._listed());
    if (this._bannerBusy || !leader) return;
    this._bannerBusy = true;
    this.invalidate();
    try {
      await performHostAction(leader.status.action.code, leader.host);
    } finally {
      this._bannerBusy = false;
      this.invalidate();
    }
  }

  render() {
    const listed = this._listed();
    const addLabel = t('agents-action-add') ?? '+ Add agent';
    const head =
      `<div class="nb-agents__head" data-key="head"><h2 class="nb-agents__title">` +
      `<span>${escapeHtml(t('agents-heading') ?? 'Agents')}</span> <nb-overall-badge scope="set-up"></nb-overall-badge></h2>` +
      `<div class="nb-agents__tools">` +
      `<button type="button" class="nb-btn-ghost" data-action="reverify-all">${escapeHtml(t('agents-action-reverify-all') ?? 'Re-check all')}</button>` +
      `<button type="button" class="nb-btn-primary" data-action="add">${escapeHtml(addLabel)}</button></div></div>` +
      `<p class="nb-agents__lede" data-key="lede">${escapeHtml(t('agents-lede') ?? '')}</p>` +
      `<nb-agents-status data-key="status"></nb-agents-status><nb-sync-banner data-key="sync"></nb-sync-banner>`;
    const banner = problemBannerMarkup(waitingLeader(listed), this._bannerBusy);
    const body = listed.length
      ? `<ul class="nb-hosts-list__rows" data-key="rows" aria-label="${attr(t('agents-heading') ?? 'Agents')}">${listed
          .map((host) => `<li class="nb-hosts-list__item" data-key="${attr(host.id)}"><nb-agent-row data-host-id="${attr(host.id)}"></nb-agent-row></li>`)
          .join('')}</ul>`
      : `<div class="nb-hosts-list__empty" data-key="empty"><h3>${escapeHtml(t('agents-empty-title') ?? 'No agents yet')}</h3>` +
        `<p>${escapeHtml(t('agents-empty-body') ?? '')}</p>` +
        `<button type="button" class="nb-btn-primary" data-action="add">${escapeHtml(addLabel)}</button></div>`;
    return head + banner + body;
  }

  afterRender() {
    for (const row of this.querySelectorAll('nb-agent-row[data-host-id]')) {
      const entry = this._hosts.get(row.getAttribute('data-host-id'));
      if (entry && !sameHost(row.host, entry)) row.host = entry;
    }
    const hosts = this.hosts;
    const gated = !!(this._snapshot && this._snapshot.hosts_gated === true);
    const handed = this._handed;
    const hostsChanged = !handed.hosts || handed.hosts.length !== hosts.length || hosts.some((host, i) => !sameHost(host, handed.hosts[i]));
    if (!hostsChanged && handed.gated === gated) return;
    this._handed = { hosts, gated };
    const drawer = document.querySelector('nb-agent-drawer');
    if (drawer && typeof drawer.update === 'function') drawer.update(hosts, gated);
  }
}

if (!customElements.get('nb-hosts-list')) customElements.define('nb-hosts-list', NbHostsList);
