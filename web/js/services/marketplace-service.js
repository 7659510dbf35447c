// Fetches the marketplace listing and decides, on every state snapshot, whether it must be
// fetched again: only when the account or gateway, the delivered manifest or a finished sync
// says the shown listing may be stale. Replies of requests that were superseded or reset are
// dropped, so a slow answer never overwrites a newer one.
import { ostrel } from '../ostrel.js';
import { errorText } from '../utils/notify.js';
import { listingTotal } from '../utils/marketplace-kinds.js';

const TRANSIENT_IDENTITY = new Set(['verifying', 'gateway-unreachable']);

// Who the listing belongs to: the gateway and the account on it.
export function marketplaceSessionKey(snapshot) {
  const who = (snapshot && snapshot.verified_identity) || {};
  return JSON.stringify([(snapshot && snapshot.gateway_url) || '', who.tenant_id || '', who.user_id || who.email || '']);
}

// What the listing was built from: the delivered manifest's version, else what the last sync
// summed up. Probe times and the like leave it unchanged.
export function marketplaceFingerprint(snapshot) {
  const version = snapshot && snapshot.last_sync_report && snapshot.last_sync_report.manifest_version;
  if (version) return `manifest:${version}`;
  const s = snapshot || {};
  return [s.last_sync_summary ?? '', s.skill_count ?? '', s.plugin_count ?? '', s.agent_count ?? ''].join(' ');
}

function identityCode(snapshot) {
  return (snapshot && snapshot.identity && snapshot.identity.code) || '';
}

export class MarketplaceFetcher {
  // onChange(): the state below changed. onCount(total): the rail's count.
  constructor({ onChange, onCount } = {}) {
    this.onChange = onChange || (() => {});
    this.onCount = onCount || (() => {});
    this.key = null;
    this.snapshot = null;
    this.syncWasRunning = false;
    this.refreshDue = false;
    this._drop();
  }

  // Forgets the listing and any request out; the state becomes idle, signed out.
  _drop() {
    this.listing = null;
    this._listingText = null;
    this.fingerprint = null;
    this.failedFingerprint = null;
    this.request = null;
    this.error = null;
    this.refreshError = null;
    this.state = 'idle';
    this.reason = 'signed-out';
  }

  _reset() {
    const had = this.listing !== null;
    const changed = had || this.state !== 'idle' || this.reason !== 'signed-out' || this.request !== null;
    this._drop();
    if (had) this.onCount(0);
    if (changed) this.onChange();
  }

  onSnapshot(snapshot) {
    const key = marketplaceSessionKey(snapshot);
    if (key !== this.key) this._reset();
    const code = identityCode(snapshot);
    const signedIn = !!(snapshot && snapshot.signed_in);
    const transient = !!(snapshot && snapshot.verified_identity) && TRANSIENT_IDENTITY.has(code);
    this.key = key;
    this.snapshot = snapshot;
    if (!signedIn && !transient) {
      this.syncWasRunning = false;
      this.refreshDue = false;
      this._reset();
      return;
    }
    const running = !!snapshot.sync_in_flight;
    if (this.syncWasRunning && !running) this.refreshDue = true;
    this.syncWasRunning = running;
    if (!signedIn) {
      if (this.listing === null && this.request === null && (this.state !== 'idle' || this.reason !== code)) {
        this.state = 'idle';
        this.reason = code;
        this.onChange();
      }
      return;
    }
    const fingerprint = marketplaceFingerprint(snapshot);
    if (!this.refreshDue && this.request === null) {
      if (this.listing !== null && fingerprint === this.fingerprint) return;
      // A failed fetch is tried again by "Try again", a finished sync or a new manifest, not on
      // every snapshot.
      if (fingerprint === this.failedFingerprint) return;
    }
    if (!this.refreshDue && this.request !== null && this.request.fingerprint === fingerprint) return;
    this.refreshDue = false;
    this._fetch(fingerprint);
  }

  // "Try again": fetches with the last snapshot, when signed in.
  retry() {
    if (!this.snapshot || !this.snapshot.signed_in) return;
    this.refreshDue = false;
    this._fetch(marketplaceFingerprint(this.snapshot));
  }

  _fetch(fingerprint) {
    const request = { fingerprint };
    this.request = request;
    const next = this.listing !== null ? 'ok' : 'loading';
    if (this.state !== next) {
      this.state = next;
      this.onChange();
    }
    let reply;
    try {
      reply = Promise.resolve(ostrel.marketplaceList());
    } catch (error) {
      reply = Promise.reject(error);
    }
    reply.then(
      (listing) => this._succeeded(request, listing),
      (error) => this._failed(request, error),
    );
  }

  _succeeded(request, listing) {
    if (this.request !== request) return;
    this.request = null;
    const text = JSON.stringify(listing ?? {});
    const reason = this.snapshot && this.snapshot.last_sync_summary ? 'empty' : 'never-synced';
    // An identical listing keeps the shown one, so nothing renders again.
    const same = text === this._listingText && this.refreshError === null && this.state === 'ok' && this.reason === reason;
    if (text !== this._listingText) {
      this.listing = listing && typeof listing === 'object' ? listing : {};
      this._listingText = text;
    }
    this.fingerprint = request.fingerprint;
    this.failedFingerprint = null;
    this.state = 'ok';
    this.reason = reason;
    this.error = null;
    this.refreshError = null;
    this.onCount(listingTotal(this.listing));
    if (!same) this.onChange();
  }

  _failed(request, error) {
    if (this.request !== request) return;
    this.request = null;
    const text = errorText(error);
    this.failedFingerprint = request.fingerprint;
    if (this.listing !== null) {
      this.state = 'ok';
      this.refreshError = text;
    } else {
      this.state = 'error';
      this.error = text;
    }
    this.onChange();
  }
}
