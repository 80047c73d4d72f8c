// Reports what the built-in page could do, through the one channel it has:
// the clipboard, written by a command call.
const outcome = { origin: location.origin, inline: window.inlineRan === true };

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
    audio.getTracks().forEach((track) => track.stop());
  } catch (e) {
    outcome.microphone = String(e);
  }
  await window.quenwix.invoke("plugin:clipboard-manager|write_text", { text: JSON.stringify(outcome) });
}

probe();
