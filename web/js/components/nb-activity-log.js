// The Activity tab: the program's activity log as a virtualised, filterable list that follows
// new lines, the proxy's running totals, copy, the log folder and the diagnostic bundle. A
// reload backfills what the native side still holds.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { announce } from '../utils/announce.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { logFilter, toDisplayEntry } from '../utils/log-format.js';
import { writeTotals } from '../utils/log-stats.js';
import { copyActivity, exportActivityBundle, openActivityLogFolder } from './activity-actions.js';
import { activityHelpMarkup, activityToolbarMarkup, activityTotalsMarkup } from './activity-parts.js';
import { LOG_CAPACITY, createVirtualLog } from './log-virtual.js';
import { NbElement } from './nb-element.js';

class NbActivityLog extends NbElement {
  onConnect() {
    if (this._state) return this._subscribe();
    // Entries known before the list exists; the list owns them afterwards.
    this._state = { early: [], list: null, failed: false, shown: 0, total: 0, listFailed: false, stats: null, query: '', level: 'all', detail: null };
    this._subscribe();
    this.registerAction('input:query', (field) => {
      this._state.query = field.value;
      this._applyFilter();
    });
    this.registerAction('level', (trigger) => {
      this._state.level = trigger.getAttribute('data-level');
      this._applyFilter();
      this.invalidate();
    });
    this.registerAction('expand-line', (row) => {
      const list = this._state.list;
      const entry = list && list.entries()[Number(row.getAttribute('data-index'))];
      if (!entry) return;
      this._state.detail = entry.meta.line;
      this.invalidate();
    });
    this.registerAction('collapse-line', () => {
      this._state.detail = null;
      this.invalidate();
    });
    this.registerAction('copy', (trigger) => copyActivity(trigger, this._texts()));
    this.registerAction('open-log-folder', (trigger) => openActivityLogFolder(trigger));
    this.registerAction('export-bundle', (trigger) => exportActivityBundle(trigger));
    this._backfill();
  }

  _subscribe() {
    const totals = (stats) => {
      if (!stats) return;
      this._state.stats = stats;
      writeTotals(this, stats);
    };
    this.useSnapshot((snapshot) => totals(snapshot && snapshot.proxy_stats));
    this.ostrelSubscribe('proxy.stats', totals);
    this.ostrelSubscribe('log', (record) => {
      const entry = toDisplayEntry(record);
      const state = this._state;
      if (state.list) state.list.append(entry);
      else {
        state.early.push(entry);
        if (state.early.length > LOG_CAPACITY) state.early.shift();
        this._counted(state.early.length, state.early.length);
      }
      announce(entry.text);
    });
  }

  async _backfill() {
    const state = this._state;
    let records;
    try {
      const reply = await ostrel.activityRecent(LOG_CAPACITY);
      records = Array.isArray(reply && reply.entries) ? reply.entries : [];
    } catch (error) {
      console.error('activity backfill failed', error);
      state.failed = true;
      this.invalidate();
      return;
    }
    const history = records.map(toDisplayEntry);
    // Lines that arrived while the backfill ran follow it, unless the backfill already holds them.
    const known = new Set(history.map((entry) => entry.id).filter((id) => id !== undefined && id !== null));
    // The list's whole source, not what the current filter lets through.
    if (state.list) state.list.setFilter(null);
    const live = state.list ? state.list.entries() : state.early;
    const merged = history.concat(live.filter((entry) => entry.id === undefined || entry.id === null || !known.has(entry.id)));
    if (state.list) {
      state.list.setAll(merged);
      this._applyFilter();
    } else {
      state.early = merged.slice(-LOG_CAPACITY);
      this._counted(state.early.length, state.early.length);
    }
  }

  _applyFilter() {
    const { list, query, level } = this._state;
    if (list) list.setFilter(logFilter(query, level));
  }

  _texts() {
    const list = this._state.list;
    return list ? list.entries().map((entry) => entry.text) : [];
  }

  _counted(shown, total) {
    const state = this._state;
    const was = state.total === 0;
    state.shown = shown;
    state.total = total;
    if (was !== (total === 0)) this.invalidate();
  }

  render() {
    const state = this._state;
    const empty = state.total === 0;
    const emptyText = t('activity-empty') ?? 'No activity yet.';
    const detail = state.detail !== null
      ? `<button type="button" class="nb-log__detail" data-key="detail" data-action="collapse-line" data-preserve title="${attr(t('activity-collapse-line') ?? 'Click to collapse')}"></button>`
      : '';
    // Keyed so that parts coming and going never replace the list's container.
    return (
      activityTotalsMarkup() +
      activityToolbarMarkup(state.level) +
      (empty || state.failed ? `<p class="nb-log__empty" data-key="empty">${escapeHtml(emptyText)}</p>` : '') +
      `<div class="nb-log nb-log--virtual" role="log" aria-live="off" tabindex="0" aria-label="${attr(t('activity-log-aria') ?? 'Activity log')}" data-preserve data-log data-key="log"></div>` +
      detail +
      activityHelpMarkup()
    );
  }

  afterRender() {
    const state = this._state;
    if (state.stats) writeTotals(this, state.stats);
    const detail = this.querySelector('.nb-log__detail');
    if (detail && detail.textContent !== state.detail) detail.textContent = state.detail;
    if (state.list || state.listFailed) return;
    const container = this.querySelector('[data-log]');
    try {
      state.list = createVirtualLog(container, {
        entries: state.early,
        onChange: (shown, total) => this._counted(shown, total),
      });
      state.early = [];
      this._applyFilter();
    } catch (error) {
      state.listFailed = true;
      console.error('activity list could not be created', error);
    }
  }
}

if (!customElements.get('nb-activity-log')) customElements.define('nb-activity-log', NbActivityLog);
