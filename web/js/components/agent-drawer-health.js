// The drawer's health and models sections.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { MODEL_SURFACES, filterView } from '../utils/agent-drawer-actions.js';
import { toneDot } from '../utils/verdict.js';
import { buttonMarkup, sectionMarkup } from './agent-drawer-parts.js';

const COWORK_SOURCES = {
  pinned: 'cowork-source-pinned',
  gateway: 'cowork-source-gateway',
  personal: 'cowork-source-personal',
  'only-session': 'cowork-source-only-session',
};

function healthRow(label, tone, value) {
  return (
    `<div class="nb-agent-health__row"><dt>${escapeHtml(label)}</dt>` +
    `<dd><span class="nb-dot ${toneDot(tone)}" aria-hidden="true"></span><span>${escapeHtml(value)}</span></dd></div>`
  );
}

function list(values) {
  return (Array.isArray(values) ? values : []).map(String);
}

export function healthSectionMarkup(host) {
  const health = host.health;
  if (!health && host.can_verify === false) return '';
  const title = t('agent-section-health') ?? 'Health';
  if (!health) return sectionMarkup('health', title, `<p class="nb-agent-drawer__muted">${escapeHtml(t('agent-state-checking') ?? 'Checking…')}</p>`);
  const profile = health.profile || {};
  const app = health.app || {};
  const missing = list(health.missing_required);
  const processes = list(health.host_processes);
  const written = list(health.inference_models);
  const rows = [
    healthRow(
      t('agent-row-profile') ?? 'Configuration profile',
      profile.tone,
      t(`host-profile-${profile.code}`, { missing: missing.join(', ') }) ?? String(profile.code ?? ''),
    ),
    healthRow(t('agent-row-app') ?? 'Application', app.tone, t(`host-app-${app.code || 'unknown'}`) ?? String(app.code ?? '')),
  ];
  const running = health.host_running;
  const processText =
    running === true
      ? (t('host-process-running') ?? 'running') + (processes.length ? ` (${processes.join(', ')})` : '')
      : running === false
        ? (t('host-process-not-running') ?? 'not running')
        : (t('host-app-unknown') ?? 'Unknown');
  rows.push(healthRow(t('agent-row-process') ?? 'Process', running === true ? 'ok' : 'unknown', processText));
  if (written.length || health.inference_models_error) {
    const error = health.inference_models_error;
    rows.push(healthRow(t('host-written-models') ?? 'Models in its config', error ? 'warn' : 'ok', error ? String(error) : written.join(', ')));
  }
  if (missing.length) rows.push(healthRow(t('host-missing-keys') ?? 'Missing required keys', 'warn', missing.join(', ')));
  return sectionMarkup('health', title, `<dl class="nb-agent-health">${rows.join('')}</dl>`);
}

function filterMarkup(host, draft, filterBusy) {
  const view = filterView(host, draft);
  const box = (surface, checked, label, word) =>
    `<label class="nb-agent-filter__option"><input type="checkbox" data-change="filter" data-surface="${attr(surface)}"${checked ? ' checked' : ''}${filterBusy ? ' disabled' : ''}>` +
    `<span>${escapeHtml(label)}</span>${word ? `<code class="nb-agent-filter__word">${escapeHtml(word)}</code>` : ''}</label>`;
  const boxes = [box('all', view.all, t('host-model-filter-all') ?? 'All models', '')]
    .concat(MODEL_SURFACES.map((row) => box(row.surface, view.protocols.includes(row.surface), t(row.message) ?? row.label, row.surface)))
    .join('');
  const line = host.model_protocols_overridden === true ? t('host-model-filter-custom') : t('host-model-filter-default');
  return (
    `<fieldset class="nb-agent-filter"><legend>${escapeHtml(t('host-model-filter') ?? 'Model filter')}</legend>${boxes}` +
    `<p class="nb-agent-drawer__muted">${escapeHtml(line ?? '')} ${escapeHtml(t('agent-model-filter-hint') ?? '')}</p>` +
    (draft ? `<p class="nb-agent-filter__unsaved" role="status">${escapeHtml(t('host-model-filter-unsaved') ?? 'Unsaved changes.')}</p>` : '') +
    `<div class="nb-agent-drawer__buttons">` +
    buttonMarkup({ action: 'filter-save', label: t('host-model-filter-save') ?? 'Save filter', style: 'primary', disabled: !draft || filterBusy }) +
    buttonMarkup({ action: 'filter-reset', label: t('host-model-filter-reset') ?? 'Reset to default', disabled: filterBusy }) +
    `</div></fieldset>`
  );
}

function coworkMarkup(session, busy) {
  if (!session) return '';
  const sourceId = COWORK_SOURCES[session.source];
  const source = sourceId ? (t(sourceId) ?? session.source) : String(session.source ?? '');
  return (
    `<div class="nb-agent-cowork"><h4>${escapeHtml(t('cowork-session') ?? 'Cowork organization')}</h4>` +
    `<p><span class="nb-agent-cowork__org" title="${attr(session.path)}">${escapeHtml(session.org)}</span> · <span class="nb-agent-drawer__muted">${escapeHtml(source)}</span></p>` +
    buttonMarkup({ action: 'host-action', label: t('agent-action-pick-cowork-session') ?? 'Choose organization', data: ' data-code="pick-cowork-session"', disabled: busy }) +
    `</div>`
  );
}

export function modelsSectionMarkup(host, { draft, filterBusy, busy }) {
  const title = t('agent-section-models') ?? 'Models';
  if (host.models_checked !== true) {
    return sectionMarkup(
      'models',
      title,
      `<p class="nb-agent-drawer__muted">${escapeHtml(t('agent-models-unchecked') ?? 'Models not checked yet.')}</p>` +
        buttonMarkup({ action: 'host-action', label: t('agent-action-verify') ?? 'Re-check', data: ' data-code="verify"', disabled: busy }),
    );
  }
  const models = list(host.compatible_models);
  const compatible = models.length
    ? `<details class="nb-agent-models"><summary>${escapeHtml(t('agent-models-count', { count: models.length }) ?? `${models.length} compatible models`)}</summary>` +
      `<ul>${models.map((m) => `<li><code>${escapeHtml(m)}</code></li>`).join('')}</ul></details>`
    : `<p class="nb-agent-drawer__muted">${escapeHtml(t('host-no-compatible-models') ?? '')}</p>`;
  return sectionMarkup(
    'models',
    title,
    `<h4>${escapeHtml(t('host-compatible-models') ?? 'Compatible models')}</h4>${compatible}` +
      filterMarkup(host, draft, filterBusy) +
      coworkMarkup(host.cowork_session, busy),
  );
}
