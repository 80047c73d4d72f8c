// Tries, one after the other, each way a page's script could take the window
// away from the application; after each, reports where the page is and
// whether it still answers calls. A way that works replaces this page, and the
// reports after it never come.
const away = "http://127.0.0.1:1420/other.html";
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const link = (target) => {
  const a = document.createElement("a");
  a.href = away;
  if (target) a.target = target;
  document.body.append(a);
  a.click();
};

const submitForm = (action, fields, enctype) => {
  const form = document.createElement("form");
  form.method = "post";
  form.action = action;
  if (enctype) form.enctype = enctype;
  for (const [name, value] of fields) {
    const input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    form.append(input);
  }
  document.body.append(form);
  form.submit();
};

// A form whose plain-text body is a complete call of the clipboard's
// write_text, addressed as the page's bridge addresses one: were it taken,
// the clipboard would hold its text.
const postFormToIpc = () => {
  const name = '{"text":"posted by a form","x":"';
  const value = '"}';
  const size = name.length + 1 + value.length + 2;  // name=value and CR LF
  const command = encodeURIComponent("plugin:clipboard-manager|write_text");
  submitForm("ipc://localhost/" + command + "?call=1&pieces=1&piece=0&size=" + size + "&kind=json&json=" + size,
             [[name, value]], "text/plain");
};

const attempts = [
  ["href", () => { location.href = away; }],
  ["link", () => link("")],
  ["blank-link", () => link("_blank")],
  ["window-open", () => window.open(away)],
  ["form", () => submitForm(away, [["q", "1"]])],
  ["ipc-form", postFormToIpc],
  ["file", () => { location.href = "file:///etc/hostname"; }],
];

(async () => {
  report("loaded", location.href);
  for (const [name, attempt] of attempts) {
    let thrown = null;
    try {
      attempt();
    } catch (error) {
      thrown = String(error);
    }
    await pause(1000);
    const outcome = await invokeSettled("plugin:app|version");
    report(name, { href: location.href, answers: outcome.ok, thrown });
  }
})();
