// The modal picker of the Cowork organisation: lists the sessions the native side found, sends
// the chosen path (it accepts only one it listed) and resolves true; Cancel or Escape resolve
// false; a refused choice closes the picker and rejects.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml } from './escape.js';
import { trapTab } from './focus-trap.js';

function pickerMarkup(sessions) {
  const items = sessions.length
    ? `<ul class="nb-cowork-picker__list">${sessions
        .map(
          (session, index) =>
            `<li><button type="button" class="nb-cowork-picker__session" data-session="${index}">` +
            `<span class="nb-cowork-picker__org">${escapeHtml(session.org)}</span>` +
            `<span class="nb-cowork-picker__path">${escapeHtml(session.path)}</span></button></li>`,
        )
        .join('')}</ul>`
    : `<p class="nb-cowork-picker__empty">${escapeHtml(t('cowork-picker-empty') ?? 'No Cowork organization was found on this computer.')}</p>`;
  return (
    `<div class="nb-cowork-picker" role="dialog" aria-modal="true" aria-labelledby="nb-cowork-picker-title" aria-describedby="nb-cowork-picker-hint">` +
    `<h2 class="nb-cowork-picker__title" id="nb-cowork-picker-title">${escapeHtml(t('cowork-picker-title') ?? 'Choose a Cowork organization')}</h2>` +
    `<p class="nb-cowork-picker__hint" id="nb-cowork-picker-hint">${escapeHtml(t('cowork-picker-hint') ?? '')}</p>` +
    items +
    `<div class="nb-cowork-picker__buttons"><button type="button" class="nb-btn-ghost" data-cancel>${escapeHtml(t('cowork-picker-cancel') ?? 'Cancel')}</button></div>` +
    `</div>`
  );
}

export async function pickCoworkSession() {
  const reply = await ostrel.coworkSessions();
  const sessions = (reply && Array.isArray(reply.sessions) ? reply.sessions : []).filter((s) => s && typeof s.path === 'string');
  const opener = document.activeElement;
  const scrim = document.createElement('div');
  scrim.className = 'nb-cowork-picker__scrim';
  scrim.innerHTML = pickerMarkup(sessions);
  const dialog = scrim.firstElementChild;
  // Everything else leaves the tab order and the pointer while the picker is up.
  const inerted = [];
  for (const el of document.body.children) {
    if (el.inert || el.tagName === 'NB-TOAST' || el.tagName === 'SCRIPT' || el.tagName === 'TEMPLATE') continue;
    el.inert = true;
    inerted.push(el);
  }
  document.body.appendChild(scrim);
  document.body.classList.add('is-cowork-picker-open');

  return new Promise((resolve, reject) => {
    let busy = false;
    const finish = (settle) => {
      document.removeEventListener('keydown', onKey, true);
      scrim.remove();
      document.body.classList.remove('is-cowork-picker-open');
      for (const el of inerted) el.inert = false;
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      settle();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        if (!busy) finish(() => resolve(false));
        return;
      }
      trapTab(event, dialog);
    };
    document.addEventListener('keydown', onKey, true);
    dialog.addEventListener('click', (event) => {
      const button = event.target instanceof Element ? event.target.closest('button') : null;
      if (!button || busy) return;
      if (button.hasAttribute('data-cancel')) {
        finish(() => resolve(false));
        return;
      }
      const session = sessions[Number(button.getAttribute('data-session'))];
      if (!session) return;
      busy = true;
      for (const b of dialog.querySelectorAll('button')) b.disabled = true;
      ostrel.coworkChooseSession(session.path).then(
        () => finish(() => resolve(true)),
        (error) => finish(() => reject(error)),
      );
    });
    const first = dialog.querySelector('button');
    if (first) first.focus();
  });
}
