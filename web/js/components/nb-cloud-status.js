// The gateway cloud group of the Status tab: reachability and identity cards.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { logout } from '../services/session-service.js';
import { identityCard, reachabilityCard } from '../utils/cloud-views.js';
import { actionButton, failureOf, placeholderCard, publishGroupTone, statusCard } from './cloud-status-sections.js';
import { NbElement } from './nb-element.js';

class NbCloudStatus extends NbElement {
  onConnect() {
    this._snapshot = null;
    this._reachError = '';
    this._identityError = '';
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('cloud-recheck', async (trigger) => {
      this._reachError = await failureOf(trigger, () => ostrel.gatewayProbe(), 'probe failed');
      this.invalidate();
    });
    this.registerAction('cloud-logout', async (trigger) => {
      trigger.disabled = true;
      this._identityError = await logout();
      this.invalidate();
    });
  }

  render() {
    const reachTitle = t('status-cloud-reach-label') ?? 'Reachability';
    const identityTitle = t('status-cloud-identity-label') ?? 'Identity';
    if (!this._snapshot)
      return `<div class="nb-status__board">${placeholderCard('reach', reachTitle)}${placeholderCard('identity', identityTitle)}</div>`;
    const reach = reachabilityCard(this._snapshot);
    const identity = identityCard(this._snapshot);
    const reachCard = statusCard({
      card: 'reach',
      title: reachTitle,
      ...reach,
      error: this._reachError || reach.error,
      actions: actionButton('cloud-recheck', t('status-cloud-recheck') ?? 'Re-check'),
    });
    const identityCardMarkup = statusCard({
      card: 'identity',
      title: identityTitle,
      ...identity,
      error: this._identityError,
      actions: identity.canSignOut ? actionButton('cloud-logout', t('status-cloud-logout') ?? 'Sign out') : '',
    });
    return `<div class="nb-status__board">${reachCard}${identityCardMarkup}</div>`;
  }

  afterRender() {
    publishGroupTone(this, this._snapshot ? this._snapshot.cloud_tone || 'unknown' : null);
  }
}

if (!customElements.get('nb-cloud-status')) customElements.define('nb-cloud-status', NbCloudStatus);
