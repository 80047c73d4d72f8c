// A recording as it grows: its samples, the size limit, and the time shown.

import { MAX_SAMPLES, SAMPLE_RATE } from "./wav";

// The samples of one recording as the blocks they came in, up to the most the
// back end accepts.
export class Take {
  readonly chunks: Int16Array[] = [];
  samples = 0;

  get full(): boolean {
    return this.samples >= MAX_SAMPLES;
  }

  // Keeps what still fits; true once the recording is as long as it may be.
  keep(block: Int16Array): boolean {
    const room = MAX_SAMPLES - this.samples;
    const taken = block.length > room ? block.subarray(0, room) : block;
    if (taken.length > 0) {
      this.chunks.push(taken);
      this.samples += taken.length;
    }
    return this.full;
  }
}

function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export const MAX_SECONDS = MAX_SAMPLES / SAMPLE_RATE;
// The time left is shown from this point on.
const WARN_SECONDS = 60;

export function elapsedText(seconds: number): string {
  return clock(seconds);
}

export function remainingText(seconds: number): string {
  const left = MAX_SECONDS - seconds;
  return left <= WARN_SECONDS ? `${clock(left)} left` : "";
}
