// Patches a live subtree to match new markup in place, so focus, scroll position, open
// <details> and half-edited fields survive a re-render.

// Custom elements render their own children; data-preserve marks markup owned by a script.
function ownsChildren(el) {
  return el.tagName.includes('-') || el.hasAttribute('data-preserve');
}

function keyOf(node) {
  return node.nodeType === Node.ELEMENT_NODE ? node.getAttribute('data-key') : null;
}

function sameKind(oldNode, newNode) {
  if (oldNode.nodeType !== newNode.nodeType) return false;
  if (oldNode.nodeType !== Node.ELEMENT_NODE) return true;
  return oldNode.tagName === newNode.tagName && keyOf(oldNode) === keyOf(newNode);
}

function syncAttributes(oldEl, newEl) {
  for (const name of newEl.getAttributeNames()) {
    const value = newEl.getAttribute(name);
    if (oldEl.getAttribute(name) !== value) {
      oldEl.setAttribute(name, value);
      if (name === 'checked' || name === 'disabled') oldEl[name] = true;
    }
    if (name === 'value' && 'value' in oldEl && oldEl.value !== value) oldEl.value = value;
  }
  for (const name of oldEl.getAttributeNames()) {
    if (newEl.hasAttribute(name)) continue;
    // The user opened it; the markup only says its initial state.
    if (name === 'open' && oldEl.tagName === 'DETAILS') continue;
    oldEl.removeAttribute(name);
    if (name === 'checked' || name === 'disabled') oldEl[name] = false;
  }
}

function patchNode(oldNode, newNode) {
  if (oldNode.nodeType !== Node.ELEMENT_NODE) {
    if (oldNode.nodeValue !== newNode.nodeValue) oldNode.nodeValue = newNode.nodeValue;
    return;
  }
  // Identical markup: nothing to touch (a field's typed value is a property, not compared).
  if (oldNode.isEqualNode(newNode)) return;
  syncAttributes(oldNode, newNode);
  if (!ownsChildren(oldNode)) patchList(oldNode, newNode);
}

function patchList(parent, source) {
  const keyed = new Map();
  for (const child of parent.childNodes) {
    const key = keyOf(child);
    if (key !== null) keyed.set(key, child);
  }
  let cursor = parent.firstChild;
  for (const incoming of Array.from(source.childNodes)) {
    const key = keyOf(incoming);
    let match = null;
    if (key !== null) {
      match = keyed.get(key) || null;
      if (match) keyed.delete(key);
    } else if (cursor && keyOf(cursor) === null && sameKind(cursor, incoming)) {
      match = cursor;
    }
    if (match && !sameKind(match, incoming)) match = null;
    if (match) {
      if (match !== cursor) parent.insertBefore(match, cursor);
      patchNode(match, incoming);
      cursor = match.nextSibling;
    } else {
      parent.insertBefore(incoming.cloneNode(true), cursor);
    }
  }
  while (cursor) {
    const next = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
  for (const stale of keyed.values()) if (stale.parentNode === parent) parent.removeChild(stale);
}

export function patchChildren(parent, markup) {
  const template = document.createElement('template');
  template.innerHTML = markup;
  patchList(parent, template.content);
}
