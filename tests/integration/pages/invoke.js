// Every case of /cases.js at once, each outcome reported under the case's id.
for (const call of window.cases) {
  invokeSettled(call.command, call.payload).then((outcome) => report(call.id, outcome));
}
