// The drawer's "Add an agent" view: every host of the list with what can be done for it here.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { appStateOf, hostName, statusOf } from '../utils/host-actions.js';
import { buttonMarkup, hostLogoMarkup } from './agent-drawer-parts.js';

function controlMarkup(host, status, busy) {
  const data = ` data-host="${attr(host.id)}"`;
  const working = t('agent-action-working') ?? 'Working…';
  const isBusy = (code) => !!busy && busy.hostId === host.id && busy.code === code;
  const label = (code, text) => (isBusy(code) ? working : text);
  if (status.isSetUp) return `<span class="nb-badge nb-badge--ok">${escapeHtml(t('agents-add-added') ?? 'Added')}</span>`;
  if (appStateOf(host) === 'not-installed') {
    return (
      (host.download_url
        ? buttonMarkup({ action: 'add-download', label: label('download', `${t('agent-action-download') ?? 'Download'} ↗`), busy: isBusy('download'), disabled: !!busy, data })
        : '') +
      buttonMarkup({ action: 'add-turn-off', label: label('turn-off', t('agent-action-turn-off') ?? 'Turn off'), busy: isBusy('turn-off'), disabled: !!busy, data })
    );
  }
  return buttonMarkup({ action: 'add-add', label: label('add', t('agent-action-add') ?? 'Add'), style: 'primary', busy: isBusy('add'), disabled: !!busy, data });
}

export function addMarkup(hosts, gated, titleId, busy) {
  const head = `<h2 class="nb-agent-drawer__title" id="${titleId}">${escapeHtml(t('agents-add-heading') ?? 'Add an agent')}</h2>`;
  const items = hosts.map((host) => {
    const status = statusOf(host);
    const missing = appStateOf(host) === 'not-installed' && !status.isSetUp;
    const note = missing ? (t('agent-reason-app-missing') ?? 'The app is not installed on this computer.') : String(host.description ?? '');
    return (
      `<li class="nb-agent-add__item" data-key="${attr(host.id)}">` +
      hostLogoMarkup(host, 'nb-agent-add__logo') +
      `<div class="nb-agent-add__text"><span class="nb-agent-add__name">${escapeHtml(hostName(host))}</span>` +
      `<span class="nb-agent-add__kind">${escapeHtml(t(`agent-kind-${host.kind}`) ?? String(host.kind ?? ''))}</span>` +
      `<span class="nb-agent-add__note">${escapeHtml(note)}</span></div>` +
      `<div class="nb-agent-add__control">${controlMarkup(host, status, busy)}</div></li>`
    );
  });
  const body =
    `<p class="nb-agent-drawer__lede">${escapeHtml(t('agents-add-lede') ?? '')}</p>` +
    (gated ? '' : `<p class="nb-agent-drawer__muted">${escapeHtml(t('agents-add-provisional') ?? '')}</p>`) +
    (items.length
      ? `<ul class="nb-agent-add">${items.join('')}</ul>`
      : `<p class="nb-agent-drawer__muted">${escapeHtml(t('agents-add-empty') ?? 'No agent can be added on this computer.')}</p>`);
  return { head, body };
}
