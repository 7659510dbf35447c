// The brand column of the setup overlay: logo slot, pitch, and the footer with the demo notice,
// version, documentation and licensing links. Every snapshot text is escaped here.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { realBuildFact } from './nb-footer.js';

const SETUP_DEFAULT_BRAND = Object.freeze({
  docs: 'https://docs.nimbrel.example/ostrel',
  contact: 'support@nimbrel.example',
  pitchHead: 'Your agents, one gateway.',
  pitchBody: "Sign in once and every coding agent on this machine uses your organisation's gateway.",
});

const given = (value) => (typeof value === 'string' && value.trim() ? value : '');

// "v<version>", then " · ostrel <version>" when the build knows it.
function versionLine(app, build) {
  const ostrelKnown = realBuildFact(build.ostrelVersion);
  const title = ostrelKnown ? [build.ostrelVersion, realBuildFact(build.sha) ? `build ${build.sha}` : ''].filter(Boolean).join(' ') : '';
  const text = `${app} v${build.version}${ostrelKnown ? ` · ostrel ${build.ostrelVersion}` : ''}`;
  return `<span class="nb-setup-brand__version"${title ? ` title="${attr(title)}"` : ''}>${escapeHtml(text)}</span>`;
}

// `build`: {version, ostrelVersion, sha} from the overlay's attributes.
export function renderBrand(snapshot, app, build) {
  const docsGiven = given(snapshot && snapshot.docs_url);
  const docs = /^https?:\/\//i.test(docsGiven) ? docsGiven : SETUP_DEFAULT_BRAND.docs;
  const contact = given(snapshot && snapshot.contact_email) || SETUP_DEFAULT_BRAND.contact;
  const mail = `mailto:${contact}?subject=${encodeURIComponent(`${app} licensing`)}`;
  const demo = given(snapshot && snapshot.demo_notice);
  return (
    `<aside class="nb-setup-brand" data-key="brand">` +
    `<div class="nb-setup-brand__logo" data-preserve data-key="logo"></div>` +
    `<div class="nb-setup-brand__pitch"><p class="nb-setup-brand__head">${escapeHtml(given(snapshot && snapshot.pitch_head) || SETUP_DEFAULT_BRAND.pitchHead)}</p>` +
    `<p class="nb-setup-brand__body">${escapeHtml(given(snapshot && snapshot.pitch_body) || SETUP_DEFAULT_BRAND.pitchBody)}</p></div>` +
    `<footer class="nb-setup-brand__footer">` +
    (demo ? `<p class="nb-setup-brand__demo">${escapeHtml(demo)}</p>` : '') +
    `<p>${versionLine(app, build)}</p>` +
    `<p><a class="nb-setup-brand__link" href="${attr(docs)}" data-action="link">Documentation →</a></p>` +
    `<p>Licensing — <a class="nb-setup-brand__link" href="${attr(mail)}" data-action="link">${escapeHtml(contact)}</a></p>` +
    `</footer></aside>`
  );
}
