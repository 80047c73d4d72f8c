const output = document.querySelector<HTMLPreElement>("#setup")!;

function show(text: string, failed: boolean) {
  output.textContent = text;
  output.classList.toggle("error", failed);
}

async function loadSpeechSetup() {
  const bridge = window.quenwix;
  if (!bridge) {
    show("This page runs outside Quenwix: the back end is not reachable.", true);
    return;
  }
  try {
    const setup = await bridge.invoke("speech_setup");
    show(JSON.stringify(setup, null, 2), false);
  } catch (error) {
    show(typeof error === "string" ? error : String(error), true);
  }
}

loadSpeechSetup();
