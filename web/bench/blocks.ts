// What the recorder hands over at the end of a recording, and the timing
// helpers the benchmarks share.
import { SAMPLE_RATE } from "../src/audio/wav";

const BLOCK = SAMPLE_RATE / 20; // what the recorder delivers every 50 ms

export function recordedBlocks(seconds: number): Int16Array[] {
  const blocks: Int16Array[] = [];
  let x = 12345;
  for (let left = seconds * SAMPLE_RATE; left > 0; left -= BLOCK) {
    const block = new Int16Array(Math.min(BLOCK, left));
    for (let i = 0; i < block.length; i++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      // Speech-like levels: mostly small values, so realistic digit counts.
      block[i] = ((x >>> 16) - 32768) >> 3;
    }
    blocks.push(block);
  }
  return blocks;
}

export function median(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function time(runs: number, work: () => unknown): number {
  const ms: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    work();
    ms.push(performance.now() - start);
  }
  return median(ms);
}
