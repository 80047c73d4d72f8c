// Reports what the built-in page could do, through the one channel it has:
// the clipboard, written by a command call.
const outcome = { origin: location.origin, inline: window.inlineRan === true, violations: [] };
document.addEventListener("securitypolicyviolation", (e) => outcome.violations.push(e.violatedDirective + " " + e.blockedURI));

// The policy keeps fetch to the shell; images from the page's own origin may load.
function image(path) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
    img.onerror = () => resolve("error");
    img.src = path;
  });
}

async function probe() {
  await new Promise((resolve) => (document.readyState === "complete" ? resolve() : addEventListener("load", resolve)));
  outcome.style = getComputedStyle(document.querySelector("p")).color;
  outcome.sheets = Array.from(document.styleSheets).map((sheet) => {
    try { return sheet.href + " rules=" + sheet.cssRules.length; } catch (e) { return sheet.href + " " + e; }
  });
  outcome.own_image = await image("/dot.png");
  outcome.missing_image = await image("/missing.png");
  try {
    const setup = await window.quenwix.invoke("speech_setup", {});
    outcome.setup = typeof setup.model_url === "string";
  } catch (e) {
    outcome.setup = String(e);
  }
  try {
    const audio = await navigator.mediaDevices.getUserMedia({ audio: true });
    outcome.microphone = audio.getAudioTracks().length;
    outcome.microphone_label = audio.getAudioTracks()[0].label;
    audio.getTracks().forEach((track) => track.stop());
  } catch (e) {
    outcome.microphone = String(e);
  }
  // Granted to the page, but with nothing to open in a build that carries it.
  // An inspector docks in the window and takes its room from the page; in a
  // development build that takes about 4 s on a busy machine.
  const before = window.innerHeight;
  try {
    await window.quenwix.invoke("plugin:webview|internal_toggle_devtools", {});
    const until = Date.now() + 10000;
    while (window.innerHeight === before && Date.now() < until) await new Promise((wake) => setTimeout(wake, 100));
    outcome.devtools = { before, after: window.innerHeight };
  } catch (e) {
    outcome.devtools = String(e);
  }
  await window.quenwix.invoke("plugin:clipboard-manager|write_text", { text: JSON.stringify(outcome) });
}

probe();
