// Every case of /cases.js at once, each outcome reported under the case's id.
// A case with `raw` sends that JSON text as it is, one with `rawBytes` sends
// it as UTF-8 bytes; `bytes` names members of the payload sent as a
// Uint8Array; `url` posts a body of `bodySize` zero bytes by hand, as no
// bridge would, typed `type` when that is given. A case with `after` waits
// for the outcomes of the cases it names before it is sent.
const settledRaw = (command, json) =>
  window.quenwix.invokeRaw(command, json).then(
    (value) => ({ ok: true, value: value === undefined ? "(undefined)" : value }),
    (error) => ({ ok: false, error: String(error), type: typeof error }));

const posted = (url, size, type) =>
  fetch(url, { method: "POST", body: new Uint8Array(size), headers: type ? { "Content-Type": type } : {} }).then(
    (response) => response.text().then((text) => ({ ok: response.ok, status: response.status, error: text })),
    (error) => ({ ok: false, error: String(error) }));

const send = (call) => {
  if (call.raw !== undefined) return settledRaw(call.command, call.raw);
  if (call.rawBytes !== undefined) return settledRaw(call.command, new TextEncoder().encode(call.rawBytes));
  if (call.url !== undefined) return posted(call.url, call.bodySize, call.type);
  if (call.bytes !== undefined) {
    const payload = Object.assign({}, call.payload);
    for (const [key, values] of Object.entries(call.bytes)) payload[key] = Uint8Array.from(values);
    return invokeSettled(call.command, payload);
  }
  if (call.repeat !== undefined)
    return invokeSettled(call.command, { text: call.repeat.text.repeat(call.repeat.times) });
  return invokeSettled(call.command, call.payload);
};

const outcomes = {};
for (const call of window.cases) {
  const before = Promise.all((call.after || []).map((id) => outcomes[id]));
  outcomes[call.id] = before.then(() => send(call));
  outcomes[call.id].then((settled) => report(call.id, settled));
}
