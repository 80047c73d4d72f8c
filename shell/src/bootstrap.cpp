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

  // The message of a failed call: the reply is a JSON string.
  const failureText = (text) => {
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : text;
    } catch (_) {
      return text;
    }
  };

  const replyOf = (command, text, ok) => {
    if (!ok) throw failureText(text);
    if (text === '') return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      throw 'The reply to ' + command + ' is not JSON: ' + text.slice(0, 200);
    }
  };

  const post = (command, url, body) =>
    fetch(url, { method: 'POST', body, cache: 'no-store' }).then(
      (response) => response.text().then((text) => ({ status: response.status, ok: response.ok, text })),
      (error) => {
        throw 'The IPC call of ' + command + ' failed: ' + ((error && error.message) || String(error));
      });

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

  // Call numbers start at a random point, so that a frame's calls are not
  // another frame's.
  let nextCall = crypto.getRandomValues(new Uint32Array(1))[0];

  // A call travels as pieces of at most pieceSize bytes, one request each, in
  // order; the first names the body's size and layout. Every piece but the
  // last is acknowledged; the last one's answer is the call's reply.
  const send = async (command, layout, parts) => {
    const size = parts.reduce((sum, part) => sum + part.byteLength, 0);
    const count = Math.max(1, Math.ceil(size / pieceSize));
    const call = nextCall++;
    const base = ipcBase + encodeURIComponent(command) + '?call=' + call + '&pieces=' + count + '&piece=';
    for (let index = 0; index < count; index++) {
      const url = base + index + (index === 0 ? '&size=' + size + layout : '');
      const body = slice(parts, index * pieceSize, Math.min(size, (index + 1) * pieceSize));
      const answer = await post(command, url, body);
      if (index + 1 === count) return replyOf(command, answer.text, answer.ok);
      if (answer.status !== 202) throw answer.ok ? 'The IPC call of ' + command + ' ended early' : failureText(answer.text);
    }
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
      return send(command, '&kind=bytes', [bytes]);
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
    let layout = '&kind=json&json=' + json.byteLength;
    if (binary.length)
      layout += '&bin=' + binary.map(([key, bytes]) => encodeURIComponent(key) + ':' + bytes.byteLength).join(',');
    return send(command, layout, [json, ...binary.map(([, bytes]) => bytes)]);
  };

  // The payload already written as JSON text (a string, or its UTF-8 bytes in
  // a Uint8Array), sent as it is.
  const invokeRaw = (command, json) => {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string');
    if (typeof json !== 'string' && !(json instanceof Uint8Array))
      return Promise.reject('The payload of ' + command + ' must be JSON text');
    const bytes = typeof json === 'string' ? encoder.encode(json) : json;
    return send(command, '&kind=json&json=' + bytes.byteLength, [bytes]);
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

std::string bootstrap_script(std::string_view ipc_base) {
    std::string script(script_template);
    constexpr std::string_view placeholder = "@IPC_BASE@";
    script.replace(script.find(placeholder), placeholder.size(), json_string(ipc_base));
    constexpr std::string_view piece_placeholder = "@PIECE_SIZE@";
    script.replace(script.find(piece_placeholder), piece_placeholder.size(), std::to_string(ipc_piece_size));
    return script;
}

}  // namespace shell
