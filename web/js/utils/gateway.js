// The gateway URL as the sign-in form checks it, and the probe's tone as the form shows it.

// Plain http only reaches this computer: elsewhere it would carry the token and the session in
// the clear.
export function isLoopbackHost(hostname) {
  const host = String(hostname || '').toLowerCase();
  if (host === 'localhost' || host === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function hostnameOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return null;
  }
}

export const hasHttpScheme = (url) => /^https?:\/\//i.test(String(url || '').trim());

// The message id of what is wrong with the URL, or null when it may be used.
export function gatewayUrlProblem(value) {
  const url = String(value || '').trim();
  if (!url) return 'setup-gateway-required-url';
  if (!hasHttpScheme(url)) return 'setup-gateway-scheme';
  const hostname = hostnameOf(url);
  if (hostname === null || hostname === '') return 'setup-gateway-scheme';
  const loopback = isLoopbackHost(hostname);
  if (/^https:/i.test(url)) return loopback ? 'setup-gateway-loopback-https' : null;
  return loopback ? null : 'settings-gateway-https';
}

// The host part of a URL for the target line; the text itself when it is no URL.
export function gatewayHost(url) {
  const hostname = hostnameOf(url);
  return hostname === null ? String(url || '') : new URL(url).host;
}

// The probe's tone: "ok", "err", "warn" or "unknown".
export function gatewayTone(snapshot) {
  const status = snapshot && snapshot.gateway_status;
  return (status && status.tone) || 'unknown';
}

export const gatewaySettled = (snapshot) => !!(snapshot && snapshot.gateway_status && snapshot.gateway_status.settled === true);

// The gateway login page for personal access tokens; null without a URL.
export function gatewayLoginUrl(url) {
  const base = String(url || '').trim().replace(/\/+$/, '');
  return base ? `${base}/admin/login` : null;
}
