// The checks of docs/windows-check.md, run in Quenwix's own window on Windows.
// An external script: the window's policy refuses inline ones, which is one of
// the checks.
'use strict';

const violations = [];
document.addEventListener('securitypolicyviolation', (event) => violations.push(event.violatedDirective));

const row = (name) => {
  const tr = document.getElementById('results').insertRow();
  tr.insertCell().textContent = name;
  const cell = tr.insertCell();
  cell.className = 'wait';
  cell.textContent = 'running';
  return (ok, text) => {
    cell.className = ok ? 'pass' : 'fail';
    cell.textContent = (ok ? 'PASS ' : 'FAIL ') + text;
  };
};

const fnv = (bytes) => {
  let hash = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
  return hash;
};

const recording = (size) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + Math.floor(i / 4099)) & 255;
  bytes.set([82, 73, 70, 70], 0); // RIFF
  bytes.set([87, 65, 86, 69], 8); // WAVE
  return bytes;
};

// A check that hangs is a FAIL after its time, never a row left "running".
const check = async (name, body, seconds = 30) => {
  const done = row(name);
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve([false, `no answer within ${seconds} s`]), seconds * 1000);
  });
  try {
    const [ok, text] = await Promise.race([body(), limit]);
    done(ok, text);
  } catch (error) {
    done(false, 'threw ' + (typeof error === 'string' ? error : String(error && error.message ? error.message : error)));
  } finally {
    clearTimeout(timer);
  }
};

async function run() {
  document.getElementById('results').replaceChildren();
  const q = window.quenwix;
  // First: without a secure context the page has no microphone at all, and
  // the page's origin must change (docs/windows-check.md says to what).
  await check('the origin is a secure context', async () => [
    window.isSecureContext === true && Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
    'isSecureContext ' + window.isSecureContext + ', getUserMedia ' +
      Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) + ' at ' + location.origin,
  ]);
  await check('the page and its path', async () => [
    Boolean(window.chrome && window.chrome.webview && q),
    'origin ' + location.origin + ', chrome.webview ' + Boolean(window.chrome && window.chrome.webview) +
      ', bridge ' + Boolean(q),
  ]);
  await check('the policy refused the inline script', async () => [
    window.inlineScriptRan === undefined &&
      (violations.includes('script-src-elem') || violations.includes('script-src')),
    'inline script ran: ' + Boolean(window.inlineScriptRan) + '; violations: ' + violations.join(', '),
  ]);
  await check('speech_setup answers (the back end accepted this origin)', async () => {
    const setup = await q.invoke('speech_setup');
    return [typeof setup === 'object' && 'directory' in setup, JSON.stringify(setup)];
  });
  await check('a refused command gets its message', async () => {
    const error = await q.invoke('plugin:window|set_size', {}).then(() => 'resolved', (e) => e);
    return [error === 'Command plugin:window|set_size not allowed by ACL', String(error)];
  });
  for (const size of [1_000_000, 20_000_000]) {
    await check(`a ${size / 1e6} MB recording arrives intact`, async () => {
      const wav = recording(size);
      const expected = `${size} ${fnv(wav).toString(16).padStart(8, '0')}`;
      const start = performance.now();
      const transcript = await q.invoke('transcribe_audio', {
        wav,
        executable: document.getElementById('engine').value,
        model: document.getElementById('model').value,
      });
      const ms = Math.round(performance.now() - start);
      return [transcript === expected, `engine saw "${transcript}", page sent "${expected}", ${ms} ms`];
    }, size > 1_000_000 ? 180 : 60);
  }
}

async function microphone() {
  await check('the microphone opens without a prompt', async () => {
    const start = performance.now();
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((track) => track.stop());
    return [true, `granted in ${Math.round(performance.now() - start)} ms (a prompt shown means FAIL)`];
  });
}

// What reaches the page by hand: keys (Enter without a click first, Escape
// after the shortcut) and the dictation shortcut's events, in order.
const listenByHand = () => {
  const keys = [];
  document.addEventListener('keydown', (event) => {
    keys.push(event.key);
    document.getElementById('keys').textContent = keys.slice(-8).join(', ');
  });
  const heard = [];
  const shown = document.getElementById('shortcut');
  if (!window.quenwix) return;
  window.quenwix
    .listen('dictation-shortcut', (event) => {
      heard.push(event.payload && event.payload.state);
      shown.textContent = heard.slice(-8).join(', ');
    })
    .catch((error) => (shown.textContent = 'could not listen: ' + error));
  document.getElementById('script-navigation').addEventListener('click', () => (location.href = 'https://example.org/'));
  document.getElementById('script-window').addEventListener('click', () => window.open('https://example.org/'));
};

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('run').addEventListener('click', run);
  document.getElementById('microphone').addEventListener('click', microphone);
  listenByHand();
  run();
});
