// Toast requests: a DOM event the page's one nb-toast shows.

export function notify(message, kind, duration, key) {
  document.dispatchEvent(new CustomEvent('nb:toast', { detail: { message, kind, duration, key } }));
}

export function notifyOk(message) {
  notify(message, 'success', 4000);
}

export function errorText(error) {
  if (error === undefined || error === null) return 'unknown error';
  if (typeof error === 'string') return error;
  if (error.message) return String(error.message);
  if (error.code) return String(error.code);
  return String(error);
}

export function notifyErr(error, context) {
  const text = errorText(error);
  notify(context ? `${context}: ${text}` : text, 'error', 8000, text);
}

// Stays until dismissed.
export function notifyAction(message) {
  notify(message, 'info', 0);
}
