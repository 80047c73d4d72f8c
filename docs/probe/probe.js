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

const check = async (name, body) => {
  const done = row(name);
  try {
    const [ok, text] = await body();
    done(ok, text);
  } catch (error) {
    done(false, 'threw ' + (typeof error === 'string' ? error : String(error && error.message ? error.message : error)));
  }
};

async function run() {
  document.getElementById('results').replaceChildren();
  const q = window.quenwix;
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
    });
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

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('run').addEventListener('click', run);
  document.getElementById('microphone').addEventListener('click', microphone);
  run();
});
