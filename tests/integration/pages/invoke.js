// Every case of /cases.js at once, each outcome reported under the case's id.
// A case with `raw` sends that JSON text as it is, one with `rawBytes` sends
// it as UTF-8 bytes.
const settledRaw = (command, json) =>
  window.quenwix.invokeRaw(command, json).then(
    (value) => ({ ok: true, value: value === undefined ? "(undefined)" : value }),
    (error) => ({ ok: false, error: String(error), type: typeof error }));

for (const call of window.cases) {
  let outcome;
  if (call.raw !== undefined) outcome = settledRaw(call.command, call.raw);
  else if (call.rawBytes !== undefined) outcome = settledRaw(call.command, new TextEncoder().encode(call.rawBytes));
  else outcome = invokeSettled(call.command, call.payload);
  outcome.then((settled) => report(call.id, settled));
}
