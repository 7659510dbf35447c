// The fake native side: window.ipc.postMessage records every request and answers the commands
// a test gave an answer for (as the native reply script would); tests push page events through
// window.__ostrel.emit.
function installBridge() {
  const bridge = { requests: [], answers: new Map() };
  bridge.answer = (cmd, payload) => bridge.answers.set(cmd, payload);
  window.__bridge = bridge;
  window.ipc = {
    postMessage(text) {
      const request = JSON.parse(text);
      bridge.requests.push(request);
      if (!bridge.answers.has(request.cmd)) return;
      const payload = bridge.answers.get(request.cmd);
      Promise.resolve().then(() => window.__ostrel.reply(request.mount, request.id, payload));
    },
  };
}

export function bridgeScript() {
  return `(${installBridge.toString()})();`;
}
