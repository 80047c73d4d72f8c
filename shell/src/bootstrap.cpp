/*
 * Produces the JavaScript that gives a page its frozen `window.quenwix` object, through which it
 * calls the back end and receives events. `invoke` parts a payload into JSON text and raw byte
 * members, `send` gives the call a number and a time limit, and `sendPieces` passes the pieces one
 * by one to the transport picked when the script starts: web messages where
 * `window.chrome.webview` exists, `fetch` elsewhere. `listen` and `emit` are themselves calls made
 * with `invoke`, and `__deliver` hands a message to the handler stored under its number. The C++
 * code fills three placeholders in the script's text.
 */
#include "shell/bootstrap.h"

#include "shell/channel.h"
#include "shell/ipc.h"

namespace shell {

namespace {

// Kept free of anything a content security policy blocks: no eval, no inline
// handlers. Calls travel in pieces as shell/channel.h describes.
constexpr std::string_view script_template = R"js((() => {
  'use strict';
  if (window.quenwix) return;
  const ipcBase = @IPC_BASE@;
  const pieceSize = @PIECE_SIZE@;
  const callTimeLimit = @CALL_TIME_LIMIT_MS@;
  // The back end answers the top document only (a frame's messages reach
  // other handlers than the window's); a frame's call would wait for ever.
  const inFrame = window !== window.top;

  // The message of a failed call: the reply is a JSON string.
  const failureText = (text) => {
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : text;
    } catch (_) {
      return text;
    }
  };

  // Bytes [from, to) of a body made of several parts, without copying when
  // they lie in one part.
  const slice = (parts, from, to) => {
    let at = 0;
    const pieces = [];
    for (const part of parts) {
      const end = at + part.byteLength;
      if (end > from && at < to) pieces.push(part.subarray(Math.max(from, at) - at, Math.min(to, end) - at));
      at = end;
    }
    if (pieces.length === 1) return pieces[0];
    const joined = new Uint8Array(to - from);
    let offset = 0;
    for (const piece of pieces) {
      joined.set(piece, offset);
      offset += piece.byteLength;
    }
    return joined;
  };

  // WebView2 carries the pieces as web messages, WebKitGTK as requests to the
  // ipc: scheme: the two transports below. Each sends one piece and answers
  // null when it was acknowledged, or the call's reply {ok, value | error}.
  const fetchTransport = (command, call, index, count, layout, bytes) => {
    let url = ipcBase + encodeURIComponent(command) + '?call=' + call + '&pieces=' + count + '&piece=' + index;
    if (layout) {
      url += '&size=' + layout.size + '&kind=' + layout.kind;
      if (layout.kind === 'json') url += '&json=' + layout.json;
      if (layout.bin.length)
        url += '&bin=' + layout.bin.map(([key, length]) => encodeURIComponent(key) + ':' + length).join(',');
    }
    return fetch(url, { method: 'POST', body: bytes, cache: 'no-store' }).then(
      (response) => response.text().then((text) => {
        if (response.status === 202 && index + 1 < count) return null;
        if (!response.ok) return { ok: false, error: failureText(text) };
        if (index + 1 < count) return { ok: false, error: 'The IPC call of ' + command + ' ended early' };
        try {
          return { ok: true, value: text === '' ? null : JSON.parse(text) };
        } catch (_) {
          return { ok: false, error: 'The reply to ' + command + ' is not JSON: ' + text.slice(0, 200) };
        }
      }),
      (error) => {
        throw 'The IPC call of ' + command + ' failed: ' + ((error && error.message) || String(error));
      });
  };

  const webview = window.chrome && window.chrome.webview;
  // The piece each call waits on: call number -> {settle, parts}.
  const waiting = new Map();
  const base64 = (bytes) => {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return btoa(text);
  };
  if (webview) {
    webview.addEventListener('message', (event) => {
      const message = event.data;
      if (!message || message.quenwix !== 1) return;
      const entry = waiting.get(message.call);
      if (!entry) return;
      if (message.type === 'ack') return entry.settle(null);
      if (message.type !== 'reply') return;
      if (message.pieces === undefined) return entry.settle(message.ok ? { ok: true, value: message.value } : message);
      // A long reply comes as parts of its JSON text (of its message, when it
      // failed), put in place by their index: the order in which the host's
      // messages arrive is not documented.
      if (entry.parts[message.piece] === undefined) entry.count++;
      entry.parts[message.piece] = message.text;
      if (entry.count < message.pieces) return;
      const text = entry.parts.join('');
      if (!message.ok) return entry.settle({ ok: false, error: text });
      try {
        entry.settle({ ok: true, value: JSON.parse(text) });
      } catch (_) {
        entry.settle({ ok: false, error: 'The reply to a call is not JSON: ' + text.slice(0, 200) });
      }
    });
  }
  const messageTransport = (command, call, index, count, layout, bytes) =>
    new Promise((settle) => {
      const message = { quenwix: 1, type: 'piece', command, call, piece: index, pieces: count };
      if (layout) {
        message.size = layout.size;
        message.kind = layout.kind;
        if (layout.kind === 'json') {
          message.json = layout.json;
          message.bin = layout.bin;
        }
      }
      message.data = base64(bytes);
      waiting.set(call, { settle, parts: [], count: 0 });
      try {
        webview.postMessage(message);
      } catch (error) {
        settle({ ok: false, error: 'The IPC call of ' + command + ' failed: ' + ((error && error.message) || String(error)) });
      }
    }).finally(() => waiting.delete(call));

  const transport = webview ? messageTransport : fetchTransport;

  // Call numbers start at a random point, so that one document's calls are
  // not taken for an earlier one's; below 2^30, so that they stay small
  // integers whichever way a serializer on the way writes numbers.
  let nextCall = crypto.getRandomValues(new Uint32Array(1))[0] >>> 2;

  // A call travels as pieces of at most pieceSize bytes, in order, each sent
  // once the one before it was acknowledged; the first names the body's size
  // and layout. The last piece's answer is the call's reply.
  const sendPieces = async (command, call, layout, parts, expired) => {
    const size = parts.reduce((sum, part) => sum + part.byteLength, 0);
    const count = Math.max(1, Math.ceil(size / pieceSize));
    layout.size = size;
    for (let index = 0; index < count; index++) {
      if (expired()) return;
      const body = slice(parts, index * pieceSize, Math.min(size, (index + 1) * pieceSize));
      const answer = await transport(command, call, index, count, index === 0 ? layout : null, body);
      if (answer === null) {
        if (index + 1 === count) throw 'The IPC call of ' + command + ' got no reply';
        continue;
      }
      if (!answer.ok) throw answer.error;
      if (index + 1 < count) throw 'The IPC call of ' + command + ' ended early';
      return answer.value;
    }
  };

  // A reply that never comes (lost on the way, or a back end that died) ends
  // the call after a time no command takes; later pieces are not sent, and a
  // late answer finds nobody waiting.
  const send = (command, layout, parts) => {
    if (inFrame) return Promise.reject('The IPC call of ' + command + ' was refused: only the top document of the window may call');
    const call = nextCall++;
    let timer;
    let timedOut = false;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        const entry = waiting.get(call);
        waiting.delete(call);
        if (entry) entry.settle(null);
        reject('The IPC call of ' + command + ' got no reply within ' + Math.round(callTimeLimit / 1000) + ' seconds');
      }, callTimeLimit);
    });
    const sent = sendPieces(command, call, layout, parts, () => timedOut);
    return Promise.race([sent, limit]).finally(() => clearTimeout(timer));
  };

  const encoder = new TextEncoder();
  const isBinary = (value) => value instanceof Uint8Array || value instanceof ArrayBuffer;
  const bytesOf = (value) => (value instanceof ArrayBuffer ? new Uint8Array(value) : value);

  // A long plain array of integers 0 to 255 reads the same as its bytes, and
  // travels far faster so than as JSON text; anything else in it keeps the
  // whole array JSON.
  const longArray = 4096;
  const asBytes = (values) => {
    const bytes = new Uint8Array(values.length);
    for (let i = 0; i < values.length; i++) {
      const value = values[i];
      if (value !== value >>> 0 || value > 255) return null;
      bytes[i] = value;
    }
    return bytes;
  };

  // Members of the payload object that are a Uint8Array or an ArrayBuffer
  // (or a long array of byte values) travel as their bytes after the JSON text
  // of the others; the back end reads each as the array of those numbers.
  const invoke = (command, payload) => {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string');
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      const bytes = new Uint8Array(payload.buffer || payload, payload.byteOffset || 0, payload.byteLength);
      return send(command, { kind: 'bytes', bin: [] }, [bytes]);
    }
    const binary = [];
    let rest = payload === undefined ? {} : payload;
    if (rest !== null && typeof rest === 'object' && !Array.isArray(rest)) {
      const split = {};
      for (const [key, value] of Object.entries(rest)) {
        const bytes = isBinary(value) ? bytesOf(value)
          : Array.isArray(value) && value.length >= longArray ? asBytes(value) : null;
        if (bytes) binary.push([key, bytes]);
        else split[key] = value;
      }
      if (binary.length) rest = split;
    }
    let text;
    try {
      text = JSON.stringify(rest);
    } catch (error) {
      return Promise.reject('The arguments of ' + command + ' cannot be sent: ' + (error && error.message));
    }
    if (text === undefined) return Promise.reject('The arguments of ' + command + ' cannot be sent as JSON');
    const json = encoder.encode(text);
    const layout = { kind: 'json', json: json.byteLength, bin: binary.map(([key, bytes]) => [key, bytes.byteLength]) };
    return send(command, layout, [json, ...binary.map(([, bytes]) => bytes)]);
  };

  // The payload already written as JSON text (a string, or its UTF-8 bytes in
  // a Uint8Array), sent as it is.
  const invokeRaw = (command, json) => {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string');
    if (typeof json !== 'string' && !(json instanceof Uint8Array))
      return Promise.reject('The payload of ' + command + ' must be JSON text');
    const bytes = typeof json === 'string' ? encoder.encode(json) : json;
    return send(command, { kind: 'json', json: bytes.byteLength, bin: [] }, [bytes]);
  };

  // Handler numbers start at a random point, so that a frame's numbers are
  // not another frame's: the back end delivers to the top frame only.
  const handlers = new Map();
  let nextHandler = crypto.getRandomValues(new Uint32Array(1))[0] * 1024;

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('The event handler must be a function');
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id }).then(
      (eventId) => () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event, event_id: eventId });
      },
      (error) => {
        handlers.delete(id);
        throw error;
      });
  };

  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });

  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });

  const deliver = (id, message) => {
    const handler = handlers.get(id);
    if (!handler) return;
    try {
      handler(message);
    } catch (error) {
      console.error(error);
    }
  };

  Object.defineProperty(window, 'quenwix', {
    value: Object.freeze({ invoke, invokeRaw, listen, emit, emitTo, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
)js";

}  // namespace

// Each placeholder is found by its text, so their order in the template does not matter, but each
// must be there: for a missing one `find` gives npos, and `replace` at that position throws
// std::out_of_range. A renamed placeholder therefore has to change both in the template and here.
// The values become constants of the script, so a document keeps the ones it was loaded with.
std::string bootstrap_script(std::string_view ipc_base) {
    // The template is a view of a constant literal, so each call edits a copy of its own and finds
    // the placeholders still in place.
    std::string script(script_template);
    // Only the first occurrence is replaced. A second use of the same placeholder in the template
    // would stay as it is, and the stray `@` would be a syntax error that keeps the whole script
    // from running; code that needs the value again reads the constant, as `fetchTransport` reads
    // `ipcBase`.
    constexpr std::string_view placeholder = "@IPC_BASE@";
    // The template puts no quotes around this placeholder, so the replacement must be a complete
    // string literal, quotes and escapes included. `fetchTransport` appends the encoded command
    // name straight to it, so the base has to end where that name begins: `plugin:event|listen`
    // follows it as `plugin%3Aevent%7Clisten`, then `?call=`.
    script.replace(script.find(placeholder), placeholder.size(), json_string(ipc_base));
    // `sendPieces` cuts the body by this number, which must be above zero because the piece count
    // is a division by it. With a piece size of 4, a body of 10 bytes goes as the ranges 0 to 4, 4
    // to 8 and 8 to 10. An empty body still makes one piece, since the count is at least 1 and the
    // last piece's answer carries the reply. A range that crosses from the JSON text into a byte
    // member is joined into a new array by `slice`.
    constexpr std::string_view piece_placeholder = "@PIECE_SIZE@";
    // Written as bare digits, the size reads as a JavaScript number. It counts the raw bytes of a
    // piece: `messageTransport` sends them as base64, which turns every 3 bytes into 4 characters,
    // so a web message is about a third longer than the piece it carries.
    script.replace(script.find(piece_placeholder), piece_placeholder.size(), std::to_string(ipc_piece_size));
    // The limit covers a whole call, from its first piece to the reply, not each piece. When it
    // runs out, `send` settles the waiting entry with null so that `sendPieces` can come to its
    // end: before the last piece the loop goes on and stops at `expired()`, and at the last one it
    // throws, which the page does not see because the race was already decided by the limit.
    constexpr std::string_view limit_placeholder = "@CALL_TIME_LIMIT_MS@";
    // `setTimeout` takes milliseconds, hence the conversion here; a limit of 90 seconds, for
    // example, is written as 90000, and the error text divides it by 1000 again. The result must
    // stay below 2^31, about 24.8 days, because browsers keep the delay in a signed 32-bit number
    // and a larger one fires far too early.
    script.replace(script.find(limit_placeholder), limit_placeholder.size(),
                   std::to_string(std::chrono::milliseconds(ipc_call_time_limit).count()));
    // The result is one function that calls itself, so it needs no wrapping. Running it twice in a
    // document is harmless: the second run returns at once on finding `window.quenwix`, where
    // defining the fixed property again would throw. In a frame the object is defined too, but its
    // calls are rejected. `listen` stores the handler before it makes its call, so a message
    // delivered ahead of the reply still finds it, and removes it if the call fails.
    return script;
}

}  // namespace shell
