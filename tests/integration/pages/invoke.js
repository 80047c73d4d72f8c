// Every case of /cases.js at once, each outcome reported under the case's id.
// A case with `raw` sends that JSON text as it is, one with `rawBytes` sends
// it as UTF-8 bytes; `bytes` names members of the payload sent as a
// Uint8Array; `url` posts a body of `bodySize` zero bytes by hand, as no
// bridge would, typed `type` when that is given.
const settledRaw = (command, json) =>
  window.quenwix.invokeRaw(command, json).then(
    (value) => ({ ok: true, value: value === undefined ? "(undefined)" : value }),
    (error) => ({ ok: false, error: String(error), type: typeof error }));

const posted = (url, size, type) =>
  fetch(url, { method: "POST", body: new Uint8Array(size), headers: type ? { "Content-Type": type } : {} }).then(
    (response) => response.text().then((text) => ({ ok: response.ok, status: response.status, error: text })),
    (error) => ({ ok: false, error: String(error) }));

for (const call of window.cases) {
  let outcome;
  if (call.raw !== undefined) outcome = settledRaw(call.command, call.raw);
  else if (call.rawBytes !== undefined) outcome = settledRaw(call.command, new TextEncoder().encode(call.rawBytes));
  else if (call.url !== undefined) outcome = posted(call.url, call.bodySize, call.type);
  else if (call.bytes !== undefined) {
    const payload = Object.assign({}, call.payload);
    for (const [key, values] of Object.entries(call.bytes)) payload[key] = Uint8Array.from(values);
    outcome = invokeSettled(call.command, payload);
  } else if (call.repeat !== undefined) {
    outcome = invokeSettled(call.command, { text: call.repeat.text.repeat(call.repeat.times) });
  } else outcome = invokeSettled(call.command, call.payload);
  outcome.then((settled) => report(call.id, settled));
}
