// Runs on the audio thread: mixes the microphone down to one channel, brings
// it to 16 kHz, and hands the main thread 16-bit samples with their level
// every 50 ms.

import { Resampler } from "./resample";
import { SAMPLE_RATE, toPcm16 } from "./wav";

declare const sampleRate: number;
declare function registerProcessor(name: string, processor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

const BLOCK_SAMPLES = SAMPLE_RATE / 20;

export interface ChunkMessage {
  type: "chunk";
  samples: Int16Array;
  rms: number;
}
export interface FlushedMessage {
  type: "flushed";
  samples: Int16Array;
  rms: number;
}

class RecorderProcessor extends AudioWorkletProcessor {
  private readonly resampler = new Resampler(sampleRate, SAMPLE_RATE);
  private pending = new Float32Array(BLOCK_SAMPLES);
  private pendingLength = 0;
  private mono = new Float32Array(128);
  private done = false;

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent) => {
      if (event.data !== "flush" || this.done) return;
      this.done = true;
      this.collect(this.resampler.flush());
      this.send("flushed");
    };
  }

  process(inputs: Float32Array[][]): boolean {
    if (this.done) return false;
    const channels = inputs[0];
    if (channels && channels.length > 0) {
      const frames = channels[0].length;
      if (this.mono.length < frames) this.mono = new Float32Array(frames);
      const mono = this.mono.subarray(0, frames);
      mono.set(channels[0]);
      for (let c = 1; c < channels.length; c++) {
        const channel = channels[c];
        for (let i = 0; i < frames; i++) mono[i] += channel[i];
      }
      if (channels.length > 1) for (let i = 0; i < frames; i++) mono[i] /= channels.length;
      this.collect(this.resampler.process(mono));
    }
    return true;
  }

  private collect(samples: Float32Array) {
    let from = 0;
    while (from < samples.length) {
      const take = Math.min(samples.length - from, BLOCK_SAMPLES - this.pendingLength);
      this.pending.set(samples.subarray(from, from + take), this.pendingLength);
      this.pendingLength += take;
      from += take;
      if (this.pendingLength === BLOCK_SAMPLES) this.send("chunk");
    }
  }

  private send(type: "chunk" | "flushed") {
    const block = this.pending.subarray(0, this.pendingLength);
    let energy = 0;
    for (let i = 0; i < block.length; i++) energy += block[i] * block[i];
    const rms = block.length ? Math.sqrt(energy / block.length) : 0;
    const samples = toPcm16(block);
    this.port.postMessage({ type, samples, rms }, [samples.buffer]);
    this.pendingLength = 0;
  }
}

registerProcessor("quenwix-recorder", RecorderProcessor);
