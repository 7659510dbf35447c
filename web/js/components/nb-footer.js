// The footer strip: the host's overall state and configuration file, the build, the docs and
// licensing links, and the tab shortcuts.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { notifyErr } from '../utils/notify.js';
import { modKey } from '../utils/rail-tabs.js';
import { toneDot } from '../utils/verdict.js';
import { NbElement } from './nb-element.js';

const FOOTER_DEFAULT_DOCS = 'https://docs.nimbrel.example/ostrel';

// A build fact worth showing: present, not "unknown", and not a placeholder left unreplaced.
export function realBuildFact(value) {
  return typeof value === 'string' && value !== '' && value !== 'unknown' && !value.startsWith('__');
}

// "v<version> (<sha>, <date>)", or "v<version>" unless both build facts are real.
export function footerBuildText(version, sha, date) {
  return realBuildFact(sha) && realBuildFact(date) ? `v${version} (${sha}, ${date})` : `v${version}`;
}

function buildFacts() {
  const setup = document.getElementById('setup');
  const rail = document.querySelector('nb-rail');
  const data = setup ? setup.dataset : {};
  return {
    version: data.version || (rail && rail.getAttribute('data-version')) || '',
    sha: data.gitSha,
    date: data.buildDate,
  };
}

class NbFooter extends NbElement {
  onConnect() {
    this._snapshot = null;
    this.setAttribute('role', 'contentinfo');
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('link', (trigger, event) => {
      event.preventDefault();
      ostrel.openExternalUrl(trigger.getAttribute('href')).catch((error) => notifyErr(error));
    });
  }

  render() {
    const snapshot = this._snapshot;
    const tone = (snapshot && snapshot.overall && snapshot.overall.tone) || 'unknown';
    const platform = document.body.getAttribute('data-platform-display') || '';
    const config = (snapshot && snapshot.config_file) || '—';
    const build = buildFacts();
    // Only a web address becomes a link's target; anything else falls back to the default.
    const given = snapshot && typeof snapshot.docs_url === 'string' ? snapshot.docs_url : '';
    const docs = /^https?:\/\//i.test(given) ? given : FOOTER_DEFAULT_DOCS;
    const caps = [modKey().replace(/\+$/, ''), '1', '…', '6'].map((key) => `<kbd class="nb-kbd">${escapeHtml(key)}</kbd>`).join('');
    return (
      `<div class="nb-footer__left"><span class="nb-footer__host" title="Host status"><span class="nb-dot ${toneDot(tone)}" aria-hidden="true"></span>${escapeHtml(platform)}</span>` +
      `<span class="nb-footer__config" title="${attr(config)}">${escapeHtml(config)}</span></div>` +
      `<div class="nb-footer__middle"><span class="nb-footer__build">${escapeHtml(footerBuildText(build.version, build.sha, build.date))}</span>` +
      `<a class="nb-footer__link" href="${attr(docs)}" data-action="link">${escapeHtml(t('footer-docs') ?? 'docs')}</a>` +
      `<a class="nb-footer__link" href="${attr(`${docs}/licensing`)}" data-action="link">${escapeHtml(t('footer-licensing') ?? 'licensing')}</a></div>` +
      `<div class="nb-footer__right" aria-hidden="true">${caps}<span>${escapeHtml(t('footer-tabs-hint') ?? 'tabs')}</span></div>`
    );
  }
}

if (!customElements.get('nb-footer')) customElements.define('nb-footer', NbFooter);
