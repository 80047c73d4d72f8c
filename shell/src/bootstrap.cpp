#include "shell/bootstrap.h"

#include "shell/ipc.h"

namespace shell {

namespace {

// Kept free of anything a content security policy blocks: no eval, no inline
// handlers. The body is built once (a recording arrives as a JSON array of
// tens of millions of numbers) and handed to fetch as it is.
constexpr std::string_view script_template = R"js((() => {
  'use strict';
  if (window.quenwix) return;
  const ipcBase = @IPC_BASE@;

  // The message of a failed call: the reply is a JSON string.
  const failureText = (text) => {
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : text;
    } catch (_) {
      return text;
    }
  };

  const send = (command, url, body) =>
    fetch(url, { method: 'POST', body, cache: 'no-store' }).then(
      (response) => response.text().then((text) => {
        if (!response.ok) throw failureText(text);
        if (text === '') return null;
        try {
          return JSON.parse(text);
        } catch (_) {
          throw 'The reply to ' + command + ' is not JSON: ' + text.slice(0, 200);
        }
      }),
      (error) => {
        throw 'The IPC call of ' + command + ' failed: ' + ((error && error.message) || String(error));
      });

  const invoke = (command, payload) => {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string');
    let url = ipcBase + encodeURIComponent(command);
    let body;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      url += '?payload=bytes';
      body = payload;
    } else {
      try {
        body = JSON.stringify(payload === undefined ? {} : payload);
      } catch (error) {
        return Promise.reject('The arguments of ' + command + ' cannot be sent: ' + (error && error.message));
      }
      if (body === undefined) return Promise.reject('The arguments of ' + command + ' cannot be sent as JSON');
    }
    return send(command, url, body);
  };

  // The payload already written as JSON text (a string, or its UTF-8 bytes in
  // a Uint8Array), sent as it is: a recording is tens of megabytes of it, and
  // the page can write it far faster than a generic stringify.
  const invokeRaw = (command, json) => {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string');
    if (typeof json !== 'string' && !(json instanceof Uint8Array))
      return Promise.reject('The payload of ' + command + ' must be JSON text');
    return send(command, ipcBase + encodeURIComponent(command), json);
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
    return script;
}

}  // namespace shell
