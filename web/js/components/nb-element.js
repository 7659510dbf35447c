// Base class of every view: renders a markup string, patches it in place on later renders,
// dispatches data-action / data-input / data-change to registered handlers, and releases its
// subscriptions when it leaves the page.
import { subscribe } from '../ostrel.js';
import { isReady } from '../i18n.js';
import { subscribeSnapshot } from '../services/state-store.js';
import { patchChildren } from './reconcile.js';

// Triggers that already answer Enter/Space with a click of their own.
const NATIVE_TRIGGERS = new Set(['BUTTON', 'A', 'SUMMARY', 'INPUT']);

export class NbElement extends HTMLElement {
  constructor() {
    super();
    this._actions = new Map();
    this._unsubscribers = [];
    this._renderQueued = false;
    this._rendered = false;
    this._listening = false;
  }

  connectedCallback() {
    if (typeof this.onConnect === 'function') this.onConnect();
    this._renderNow();
    this._bindActions();
    if (!isReady()) {
      const again = () => this.invalidate();
      document.addEventListener('nb-i18n-ready', again, { once: true });
      this._unsubscribers.push(() => document.removeEventListener('nb-i18n-ready', again));
    }
  }

  disconnectedCallback() {
    const unsubscribers = this._unsubscribers;
    this._unsubscribers = [];
    for (const release of unsubscribers) {
      try {
        release();
      } catch (err) {
        console.error('nb-element unsubscribe threw', err);
      }
    }
    if (typeof this.onDisconnect === 'function') this.onDisconnect();
  }

  invalidate() {
    if (this._renderQueued || !this.isConnected) return;
    this._renderQueued = true;
    queueMicrotask(() => {
      this._renderQueued = false;
      if (this.isConnected) this._renderNow();
    });
  }

  registerAction(name, handler) {
    this._actions.set(name, handler);
  }

  ostrelSubscribe(channel, callback) {
    this._unsubscribers.push(subscribe(channel, callback));
  }

  useSnapshot(callback) {
    this._unsubscribers.push(subscribeSnapshot(callback));
  }

  _renderNow() {
    if (typeof this.render !== 'function') return;
    const markup = this.render();
    if (typeof markup === 'string') {
      if (this._rendered) patchChildren(this, markup);
      else this.innerHTML = markup;
      this._rendered = true;
    }
    if (typeof this.afterRender === 'function') this.afterRender();
  }

  _dispatch(attribute, prefix, event) {
    const trigger = event.target instanceof Element ? event.target.closest(`[${attribute}]`) : null;
    if (!trigger || !this.contains(trigger)) return null;
    const handler = this._actions.get(prefix + trigger.getAttribute(attribute));
    if (!handler) return null;
    return () => handler(trigger, event);
  }

  _bindActions() {
    if (this._listening) return;
    this._listening = true;
    this.addEventListener('click', (event) => {
      const run = this._dispatch('data-action', '', event);
      if (run) run();
    });
    this.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      const trigger = event.target instanceof Element ? event.target.closest('[data-action]') : null;
      if (!trigger || NATIVE_TRIGGERS.has(trigger.tagName)) return;
      const run = this._dispatch('data-action', '', event);
      if (!run) return;
      event.preventDefault();
      run();
    });
    this.addEventListener('input', (event) => {
      const run = this._dispatch('data-input', 'input:', event);
      if (run) run();
    });
    this.addEventListener('change', (event) => {
      const run = this._dispatch('data-change', 'change:', event);
      if (run) run();
    });
  }
}

// Turns the named fields into properties whose setter re-renders the element on a change.
export function reactive(proto, ...names) {
  for (const name of names.flat()) {
    const slot = Symbol(name);
    Object.defineProperty(proto, name, {
      configurable: true,
      get() {
        return this[slot];
      },
      set(value) {
        if (this[slot] === value) return;
        this[slot] = value;
        this.invalidate();
      },
    });
  }
}

// A view whose own issue has not landed yet: present in the page, rendering nothing.
export function definePendingView(tag) {
  if (!customElements.get(tag)) customElements.define(tag, class extends NbElement {});
}
