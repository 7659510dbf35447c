// The conversations card of the Account tab: totals, the two groupings and the latest ones.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { fmtCompactNumber, fmtIsoRelative } from '../utils/profile-format.js';

function conversationGroup(label, entries) {
  const list = (Array.isArray(entries) ? entries : []).slice(0, 5);
  const body = list.length
    ? `<ul>${list
        .map((entry) => `<li><span class="nb-profile-conv__name">${escapeHtml(entry.name || '—')}</span> <span class="nb-profile-conv__meta">${escapeHtml(`${fmtCompactNumber(entry.conversations)} conv · ${fmtCompactNumber(entry.ai_requests)} req`)}</span></li>`)
        .join('')}</ul>`
    : `<p class="nb-profile-empty">${escapeHtml(t('profile-none'))}</p>`;
  return `<div class="nb-profile-conv__group"><h4>${escapeHtml(t(label))}</h4>${body}</div>`;
}

function recentGroup(entries) {
  const list = (Array.isArray(entries) ? entries : []).slice(0, 5);
  const body = list.length
    ? `<ul>${list
        .map(
          (entry) => `<li class="nb-profile-conv__recent">
            <code>${escapeHtml(String(entry.context_id ?? '').slice(0, 12))}</code>
            <span>${escapeHtml(entry.model || '—')}</span>
            <span>${escapeHtml(entry.agent_name || '—')}</span>
            <span>${escapeHtml(`${fmtCompactNumber(entry.ai_requests)} req`)}</span>
            <span>${escapeHtml(fmtIsoRelative(entry.last_activity))}</span>
          </li>`,
        )
        .join('')}</ul>`
    : `<p class="nb-profile-empty">${escapeHtml(t('profile-none'))}</p>`;
  return `<div class="nb-profile-conv__group"><h4>${escapeHtml(t('profile-group-recent'))}</h4>${body}</div>`;
}

export function conversationsCard(profile) {
  const summary = profile.usage && profile.usage.conversations;
  const body = summary
    ? `<p class="nb-profile-conv__totals">${escapeHtml(`${fmtCompactNumber(summary.total_conversations)} total · ${fmtCompactNumber(summary.total_ai_requests)} requests`)}</p>
       <div class="nb-profile-conversations">
         ${conversationGroup('profile-group-by-model', summary.by_model)}
         ${conversationGroup('profile-group-by-agent', summary.by_agent)}
         ${recentGroup(summary.recent)}
       </div>`
    : `<p class="nb-profile-empty">${escapeHtml(t('profile-conversations-empty'))}</p>`;
  return `<section class="nb-card nb-profile-card nb-profile-card--conversations" data-card="conversations" aria-labelledby="nb-profile-conv-h">
    <h3 id="nb-profile-conv-h">${escapeHtml(t('profile-section-conversations'))}</h3>${body}</section>`;
}
