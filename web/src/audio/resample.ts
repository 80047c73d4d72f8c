// A streaming band-limited resampler: any capture rate in, the engine's rate
// out. Microphones deliver 44.1 or 48 kHz; dropping samples would fold the
// energy above 8 kHz back into the speech band, so each output sample is a
// windowed-sinc average of its neighbours with the cut-off below the lower
// Nyquist frequency.

const ZERO_CROSSINGS = 8;
// Kernel values stored per input sample; between them it is interpolated.
const TABLE_RESOLUTION = 128;
// Keeps the transition band below the output's Nyquist frequency.
const CUTOFF_MARGIN = 0.92;

export class Resampler {
  readonly inputRate: number;
  readonly outputRate: number;
  private readonly step: number; // input samples per output sample
  private readonly cutoff: number; // cycles per input sample
  private readonly halfWidth: number; // input samples either side
  private readonly passThrough: boolean;
  private readonly kernel: Float64Array;
  // Input samples not yet fully used; history[0] is input sample `historyStart`.
  private history = new Float32Array(4096);
  private historyLength = 0;
  private historyStart = 0;
  private inputCount = 0;
  private outputCount = 0;

  constructor(inputRate: number, outputRate: number) {
    if (!(inputRate > 0) || !(outputRate > 0)) throw new RangeError("sample rates must be positive");
    this.inputRate = inputRate;
    this.outputRate = outputRate;
    this.step = inputRate / outputRate;
    this.passThrough = inputRate === outputRate;
    this.cutoff = 0.5 * Math.min(1, outputRate / inputRate) * CUTOFF_MARGIN;
    this.halfWidth = Math.ceil(ZERO_CROSSINGS / (2 * this.cutoff));
    this.kernel = this.tabulate();
  }

  // The windowed sinc over [-halfWidth, halfWidth], one entry more for the
  // interpolation at the right edge.
  private tabulate(): Float64Array {
    const size = 2 * this.halfWidth * TABLE_RESOLUTION + 2;
    const kernel = new Float64Array(size);
    const scale = 2 * this.cutoff;
    for (let i = 0; i < size; i++) {
      const x = i / TABLE_RESOLUTION - this.halfWidth;
      if (Math.abs(x) >= this.halfWidth) continue;
      const y = Math.PI * scale * x;
      const sinc = y === 0 ? 1 : Math.sin(y) / y;
      const window = 0.5 + 0.5 * Math.cos((Math.PI * x) / this.halfWidth);
      kernel[i] = sinc * window;
    }
    return kernel;
  }

  // Returns the output samples that the input seen so far fully determines.
  process(input: Float32Array): Float32Array {
    if (this.passThrough) return input.slice();
    this.append(input);
    return this.produce(this.inputCount - 1 - this.halfWidth);
  }

  // The rest of the output, as if silence followed the last input sample.
  flush(): Float32Array {
    if (this.passThrough) return new Float32Array(0);
    return this.produce(Infinity);
  }

  private append(input: Float32Array) {
    const needed = this.historyLength + input.length;
    if (needed > this.history.length) {
      const grown = new Float32Array(Math.max(needed, this.history.length * 2));
      grown.set(this.history.subarray(0, this.historyLength));
      this.history = grown;
    }
    this.history.set(input, this.historyLength);
    this.historyLength += input.length;
    this.inputCount += input.length;
  }

  // Emits every output sample whose centre lies before the input's end and
  // whose right-hand neighbours up to `lastUsable` are known.
  private produce(lastUsable: number): Float32Array {
    const total = Math.ceil((this.inputCount * this.outputRate) / this.inputRate);
    // Output m is centred on input m * step; it is ready once floor(centre)
    // reaches no further than lastUsable.
    const ready = Number.isFinite(lastUsable)
      ? Math.min(total, Math.floor(((lastUsable + 1) * this.outputRate) / this.inputRate - 1e-9) + 1)
      : total;
    const count = Math.max(0, ready - this.outputCount);
    const out = new Float32Array(count);
    for (let i = 0; i < count; i++) {
      out[i] = this.sampleAt((this.outputCount * this.inputRate) / this.outputRate);
      this.outputCount++;
    }
    this.discardBefore(Math.floor((this.outputCount * this.inputRate) / this.outputRate) - this.halfWidth);
    return out;
  }

  private sampleAt(centre: number): number {
    const first = Math.floor(centre) - this.halfWidth + 1;
    const last = Math.floor(centre) + this.halfWidth;
    const kernel = this.kernel;
    const history = this.history;
    // Table position of tap `first`; every next tap is one input sample on.
    let position = (first - centre + this.halfWidth) * TABLE_RESOLUTION;
    let sum = 0;
    let weights = 0;
    for (let k = first; k <= last; k++, position += TABLE_RESOLUTION) {
      const index = position | 0;
      const fraction = position - index;
      const weight = kernel[index] + (kernel[index + 1] - kernel[index]) * fraction;
      weights += weight;
      const at = k - this.historyStart;
      if (k >= 0 && at < this.historyLength) sum += history[at] * weight;
    }
    // Normalising makes the gain at 0 Hz exactly one whatever the phase.
    return sum / weights;
  }

  private discardBefore(inputIndex: number) {
    const drop = Math.min(inputIndex - this.historyStart, this.historyLength);
    if (drop <= 0) return;
    this.history.copyWithin(0, drop, this.historyLength);
    this.historyLength -= drop;
    this.historyStart += drop;
  }
}
