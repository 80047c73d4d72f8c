// A short tone when a recording starts and stops, made on the spot: no sound
// file to fetch, and nothing for the back end to do.

const CUE = {
  start: { from: 660, to: 880 },
  stop: { from: 880, to: 520 },
};
const CUE_SECONDS = 0.12;
const CUE_VOLUME = 0.15;

let context: AudioContext | null = null;

export function playCue(kind: keyof typeof CUE) {
  try {
    context ??= new AudioContext();
    if (context.state === "suspended") void context.resume().catch(() => {});
    const { from, to } = CUE[kind];
    const at = context.currentTime;
    const tone = context.createOscillator();
    const gain = context.createGain();
    tone.frequency.setValueAtTime(from, at);
    tone.frequency.linearRampToValueAtTime(to, at + CUE_SECONDS);
    // Fading in and out keeps the tone from clicking.
    gain.gain.setValueAtTime(0, at);
    gain.gain.linearRampToValueAtTime(CUE_VOLUME, at + 0.01);
    gain.gain.linearRampToValueAtTime(0, at + CUE_SECONDS);
    tone.connect(gain).connect(context.destination);
    tone.start(at);
    tone.stop(at + CUE_SECONDS);
  } catch {
    // A page without sound output dictates all the same.
  }
}
