// The account control at the rail's foot: who is signed in, the update's state, the update call
// to action, and a menu with the update steps and sign-out. Device actions belong to the tray.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { logout } from '../services/session-service.js';
import { currentSnapshot } from '../services/state-store.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { notifyErr } from '../utils/notify.js';
import { profileInitials } from '../utils/profile-format.js';
import { placeMenu, profileCallToAction, profileMenuItems } from '../utils/rail-profile-menu.js';
import { bindMenu } from '../utils/roving.js';
import { UPDATE_RECHECK_MS, createUpdateCheck, installUpdate, restartForUpdate, updateRecord } from '../utils/update-check.js';
import { NbElement } from './nb-element.js';

function railVersion(el) {
  const rail = el.closest('nb-rail');
  const fromRail = rail && rail.getAttribute('data-version');
  if (fromRail) return fromRail;
  const meta = document.querySelector('meta[name="nb-version"]');
  return (meta && meta.getAttribute('content')) || '';
}

function identityText(snapshot) {
  const who = snapshot && snapshot.verified_identity;
  return (who && (who.email || who.user_id)) || 'ostrel workspace';
}

class NbRailProfile extends NbElement {
  onConnect() {
    this._open = false;
    this._error = '';
    this._snapshot = currentSnapshot();
    this._check = createUpdateCheck();
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this._check.onSnapshot(snapshot);
      this.invalidate();
    });
    const recheck = setInterval(() => {
      this._check.forget();
      this._check.onSnapshot(currentSnapshot());
    }, UPDATE_RECHECK_MS);
    this._unsubscribers.push(() => clearInterval(recheck));
    const onMove = () => {
      if (this._open) this._place();
    };
    window.addEventListener('resize', onMove);
    window.addEventListener('scroll', onMove, true);
    this._unsubscribers.push(() => {
      window.removeEventListener('resize', onMove);
      window.removeEventListener('scroll', onMove, true);
    });
    this._unsubscribers.push(bindMenu(this, { isOpen: () => this._open, close: (focusTrigger) => this.close(focusTrigger) }));
    this.registerAction('toggle', () => (this._open ? this.close(true) : this.openMenu()));
    this.registerAction('item', (trigger) => this._run(trigger.getAttribute('data-item')));
  }

  get isOpen() {
    return this._open;
  }

  openMenu() {
    const snapshot = this._snapshot;
    if (!profileMenuItems(updateRecord(snapshot), !!(snapshot && snapshot.signed_in === true)).length) return;
    this._open = true;
    this._error = '';
    this._focusFirst = true;
    this.invalidate();
  }

  close(focusTrigger) {
    if (!this._open) return;
    this._open = false;
    this._error = '';
    this._focusTrigger = focusTrigger;
    this.invalidate();
  }

  async _run(item) {
    const update = updateRecord(this._snapshot);
    if (item === 'install') {
      if (update.in_progress === true) return;
      this.close(true);
      installUpdate(update);
    } else if (item === 'restart') {
      this.close(true);
      restartForUpdate();
    } else if (item === 'notes') {
      this.close(true);
      ostrel.openExternalUrl(update.notes_url).catch((error) => notifyErr(error));
    } else if (item === 'logout') {
      const error = await logout();
      if (!error) {
        this.close(true);
        return;
      }
      this._error = error;
      this.invalidate();
    }
  }

  _place() {
    const popup = this.querySelector('.nb-rail-profile__popup');
    const trigger = this.querySelector('.nb-rail-profile__trigger');
    if (popup && trigger) placeMenu(popup, trigger);
  }

  _subtitle(update) {
    if (update.in_progress === true || update.tone === 'err') {
      const line = t(`update-phase-${update.phase}`, update);
      if (line !== undefined) return line;
    }
    const version = railVersion(this);
    const who = this._snapshot && this._snapshot.verified_identity;
    const tenant = who && who.tenant_id;
    return tenant ? `${tenant} · ${version}` : version;
  }

  // The button's name is a hidden text that carries the identity, since the visible one leaves
  // the screen on narrow windows; the subtitle describes it; the visible texts are not read twice.
  render() {
    const snapshot = this._snapshot;
    const signedIn = !!(snapshot && snapshot.signed_in === true);
    const update = updateRecord(snapshot);
    const identity = identityText(snapshot);
    const base = t('rail-profile-aria') ?? 'Account';
    const label = signedIn ? `${base} — ${identity}` : base;
    const cta = profileCallToAction(update, signedIn);
    const items = this._open ? profileMenuItems(update, signedIn) : [];
    const menu = this._open
      ? `<div class="nb-rail-profile__popup nb-menu"><div class="nb-rail-profile__menu" id="nb-rail-profile-menu" role="menu" aria-label="${attr(base)}">` +
        items
          .map(
            (item) =>
              `<button type="button" role="menuitem" tabindex="-1" class="nb-menu__item" data-key="${attr(item.id)}" data-action="item" data-item="${attr(item.id)}">${escapeHtml(item.label)}</button>`,
          )
          .join('') +
        `</div>${this._error ? `<p class="nb-rail-profile__error" role="alert">${escapeHtml(this._error)}</p>` : ''}</div>`
      : '';
    return (
      (cta
        ? `<button type="button" class="nb-rail-profile__cta" data-action="item" data-item="${attr(cta.id)}"><span class="nb-rail-profile__cta-label">${escapeHtml(cta.label)}</span></button>`
        : '') +
      `<button type="button" class="nb-rail-profile__trigger" data-action="toggle" aria-haspopup="menu" aria-expanded="${this._open}"${this._open ? ' aria-controls="nb-rail-profile-menu"' : ''} aria-describedby="nb-rail-profile-subtitle">` +
      `<span class="nb-visually-hidden">${escapeHtml(label)}</span>` +
      `<span class="nb-rail-profile__avatar" aria-hidden="true">${escapeHtml(profileInitials(identity))}</span>` +
      `<span class="nb-rail-profile__identity" aria-hidden="true"><span class="nb-rail-profile__name">${escapeHtml(identity)}</span>` +
      `<span class="nb-rail-profile__subtitle" id="nb-rail-profile-subtitle">${escapeHtml(this._subtitle(update))}</span></span>` +
      `<span class="nb-rail-profile__caret" aria-hidden="true">▴</span></button>` +
      menu
    );
  }

  afterRender() {
    if (this._open) {
      this._place();
      if (this._focusFirst) {
        this._focusFirst = false;
        const first = this.querySelector('[role="menuitem"]');
        if (first) first.focus();
      }
    } else if (this._focusTrigger) {
      this._focusTrigger = false;
      const trigger = this.querySelector('.nb-rail-profile__trigger');
      if (trigger) trigger.focus();
    }
  }
}

if (!customElements.get('nb-rail-profile')) customElements.define('nb-rail-profile', NbRailProfile);
