// Decides when a dictation has ended: after a stretch of silence that follows
// speech. Speech is a level clearly above the room's noise, where the noise
// is the quietest level of the last few seconds (pauses between words keep it
// honest while the user talks). Before any speech nothing stops the
// recording: people take a moment to start.

const NOISE_WINDOW_MS = 3000;
const ABOVE_NOISE_DB = 12;
// A quiet room must not make breathing count as speech, and a noisy one must
// not make normal speech count as noise.
const LOWEST_SPEECH_DB = -50;
const HIGHEST_THRESHOLD_DB = -30;
// Clicks and pops are shorter than this.
const SPEECH_NEEDED_MS = 150;

export function levelDb(rms: number): number {
  return rms > 1e-10 ? 20 * Math.log10(rms) : -200;
}

export class SilenceDetector {
  private readonly silenceLimitMs: number;
  private levels: { db: number; ms: number }[] = [];
  private windowMs = 0;
  private speechMs = 0;
  private silentMs = 0;

  // A limit of 0 turns the automatic stop off.
  constructor(silenceLimitMs: number) {
    this.silenceLimitMs = silenceLimitMs;
  }

  get heardSpeech(): boolean {
    return this.speechMs >= SPEECH_NEEDED_MS;
  }

  // Feeds the level of the next stretch of audio; true when it is time to stop.
  push(db: number, durationMs: number): boolean {
    this.levels.push({ db, ms: durationMs });
    this.windowMs += durationMs;
    while (this.windowMs - this.levels[0].ms >= NOISE_WINDOW_MS) this.windowMs -= this.levels.shift()!.ms;
    let noise = Infinity;
    for (const level of this.levels) noise = Math.min(noise, level.db);
    const threshold = Math.min(Math.max(noise + ABOVE_NOISE_DB, LOWEST_SPEECH_DB), HIGHEST_THRESHOLD_DB);

    if (db > threshold) {
      this.speechMs += durationMs;
      this.silentMs = 0;
      return false;
    }
    this.silentMs += durationMs;
    return this.silenceLimitMs > 0 && this.heardSpeech && this.silentMs >= this.silenceLimitMs;
  }
}
