// The page bus, window.__ostrel: installed once per page load, before any module runs.
(function () {
  'use strict';
  var existing = window.__ostrel;
  if (existing && existing.__installed === true) return;

  function mintMount() {
    var crypto = window.crypto;
    if (crypto && typeof crypto.getRandomValues === 'function') {
      var words = new Uint32Array(2);
      crypto.getRandomValues(words);
      var mount = (words[0] & 0x1fffff) * 4294967296 + words[1];
      return mount === 0 ? 1 : mount;
    }
    return Date.now();
  }

  var bus = {
    __installed: true,
    mount: mintMount(),
    pending: new Map(),
    subs: new Map(),
    reply: function (mount, id, payload) {
      if (mount !== bus.mount) return;
      var settle = bus.pending.get(id);
      if (!settle) return;
      bus.pending.delete(id);
      if (payload && payload.ok === true) {
        settle.resolve(payload.value);
      } else if (payload && payload.error) {
        settle.reject(payload.error);
      } else {
        settle.reject({ scope: 'internal', code: 'internal', message: 'no payload' });
      }
    },
    emit: function (channel, payload) {
      var set = bus.subs.get(channel);
      if (!set) return;
      Array.from(set).forEach(function (callback) {
        try {
          callback(payload);
        } catch (err) {
          console.error('ostrel subscriber threw', err);
        }
      });
    },
  };
  window.__ostrel = bus;
})();
