// The Account tab: identity, connected accounts, usage, favourite models, conversations and
// the plan, fetched from the gateway through "profile.fetch".
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml } from '../utils/escape.js';
import { connectionsCard, connectionsSnapshot, openConnectors, watchConnections } from './profile-connections.js';
import { conversationsCard } from './profile-conversations.js';
import { identityCard, planCard } from './profile-identity.js';
import { modelsCard, usageCard } from './profile-usage.js';
import { NbElement } from './nb-element.js';

const PLACEHOLDER_CARDS = ['identity', 'usage', 'models', 'conversations'];

const verifiedUser = (snapshot) => !!(snapshot && snapshot.verified_identity);

class NbProfile extends NbElement {
  onConnect() {
    this._profile = null;
    this._loading = false;
    this._error = '';
    this._verified = null;
    this._fetchSeq = 0;
    this._unsubscribers.push(watchConnections(this));
    this.registerAction('refresh', () => this.fetchProfile());
    this.registerAction('connectors', () => openConnectors().catch(() => {}));
    this.useSnapshot((snapshot) => {
      connectionsSnapshot(snapshot);
      const verified = verifiedUser(snapshot);
      const before = this._verified;
      this._verified = verified;
      if (before === null || before === verified) return;
      if (verified) this.fetchProfile();
      else {
        this._fetchSeq += 1;
        this._profile = null;
        this._loading = false;
        this.invalidate();
      }
    });
    this.fetchProfile();
  }

  async fetchProfile() {
    const seq = ++this._fetchSeq;
    this._loading = true;
    this._error = '';
    this.invalidate();
    try {
      const profile = await ostrel.profileFetch();
      if (seq !== this._fetchSeq) return;
      this._profile = profile;
    } catch (error) {
      if (seq !== this._fetchSeq) return;
      this._error = (error && error.message) || t('profile-fetch-failed');
      this._profile = null;
    }
    this._loading = false;
    this.invalidate();
  }

  _body() {
    if (this._error)
      return `<div class="nb-card nb-profile-error" role="alert">${escapeHtml(t('profile-error-fetch', { message: this._error }))}</div>`;
    if (this._loading && !this._profile)
      return `<div class="nb-profile-grid" aria-busy="true">${PLACEHOLDER_CARDS.map(
        (card) => `<section class="nb-card nb-profile-card nb-profile-card--${card} is-placeholder" data-card="${card}"><p class="nb-profile-empty">${escapeHtml(t('profile-loading'))}</p></section>`,
      ).join('')}</div>`;
    if (!this._profile) return `<p class="nb-card nb-profile-signed-out">${escapeHtml(t('profile-signed-out'))}</p>`;
    const profile = this._profile;
    return `<div class="nb-profile-grid">${[
      identityCard(profile),
      connectionsCard(),
      usageCard(profile),
      modelsCard(profile),
      conversationsCard(profile),
      planCard(profile),
    ].join('')}</div>`;
  }

  render() {
    return `<header class="nb-profile-head">
      <h2>${escapeHtml(t('profile-heading'))}</h2>
      <button type="button" class="nb-btn-ghost" data-action="refresh"${this._loading ? ' aria-busy="true"' : ''}>${escapeHtml(t('profile-refresh'))}</button>
    </header>${this._body()}`;
  }
}

if (!customElements.get('nb-profile')) customElements.define('nb-profile', NbProfile);
