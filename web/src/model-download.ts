// A model download as Settings shows it: how much has arrived, how fast it
// comes and how long the rest should take.

const MIB = 1024 * 1024;
// The rate is taken over this much of the recent past, so that it follows a
// connection that slows down or picks up without jumping with every report.
const WINDOW_MS = 5000;
// Too short a look gives a rate that means nothing.
const SHORTEST_MS = 1000;

// Sizes in MB of 2^20 bytes, the unit the back end gives its default model's size in.
export function megabytes(bytes: number): number {
  return bytes / MIB;
}

export function sizeText(bytes: number): string {
  return `${Math.max(1, Math.round(megabytes(bytes)))} MB`;
}

export function rateText(bytesPerSecond: number): string {
  const mb = megabytes(bytesPerSecond);
  return mb >= 1 ? `${mb.toFixed(1)} MB/s` : `${Math.round(bytesPerSecond / 1024)} KB/s`;
}

export function timeLeftText(seconds: number): string {
  if (seconds < 60) return `about ${Math.max(1, Math.ceil(seconds))} s left`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const rest = minutes % 60;
  return `about ${Math.floor(minutes / 60)} h${rest ? ` ${rest} min` : ""} left`;
}

interface Sample {
  at: number; // ms
  received: number;
}

export class DownloadProgress {
  received = 0;
  total: number;
  verifying = false;
  private samples: Sample[] = [];

  // `total` is what the catalogue expects until the back end says.
  constructor(total: number) {
    this.total = total;
  }

  // A report from the back end, at `at` ms. A download that resumes a kept
  // part starts above 0: only what arrives from then on counts for the rate.
  update(received: number, total: number, verifying: boolean, at: number) {
    this.received = received;
    if (total > 0) this.total = total;
    this.verifying = verifying;
    this.samples.push({ at, received });
    // Keeps one sample from before the window, so that the rate always spans it.
    while (this.samples.length > 2 && this.samples[1].at <= at - WINDOW_MS) this.samples.shift();
  }

  get fraction(): number {
    return this.total > 0 ? Math.min(1, this.received / this.total) : 0;
  }

  // Bytes a second up to `now`; null until there is enough to tell. A
  // download that stalls sees its rate fall.
  rate(now: number): number | null {
    if (this.samples.length < 2) return null;
    const first = this.samples[0];
    const span = now - first.at;
    if (span < SHORTEST_MS) return null;
    return ((this.received - first.received) * 1000) / span;
  }

  secondsLeft(now: number): number | null {
    const rate = this.rate(now);
    if (!rate) return null;
    return Math.max(0, this.total - this.received) / rate;
  }

  // "45.3 of 466 MB"
  amountText(): string {
    return `${megabytes(this.received).toFixed(1)} of ${Math.round(megabytes(this.total))} MB`;
  }

  // "45.3 of 466 MB · 3.2 MB/s · about 2 min left", or "Verifying…".
  text(now: number): string {
    if (this.verifying) return "Verifying…";
    const parts = [this.amountText()];
    const rate = this.rate(now);
    if (rate !== null) parts.push(rateText(rate));
    const left = this.secondsLeft(now);
    if (left !== null) parts.push(timeLeftText(left));
    return parts.join(" · ");
  }
}
