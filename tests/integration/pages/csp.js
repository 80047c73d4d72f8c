// Runs after the inline script above would have run.
let evalRan = false;
try {
  evalRan = eval("true");
} catch (error) {
  evalRan = false;
}
report("scripts", { inline: window.inlineScriptRan === true, eval: evalRan });

fetch("http://127.0.0.1:1421/probe").then(
  (response) => report("fetch", { ok: true, status: response.status }),
  (error) => report("fetch", { ok: false, error: String(error) }));
