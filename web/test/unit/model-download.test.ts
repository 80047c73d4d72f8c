import { describe, expect, it } from "vitest";
import { DownloadProgress, rateText, sizeText, timeLeftText } from "../../src/model-download";

const MIB = 1024 * 1024;

// Reports every 100 ms from `from` ms for `ms` ms, `perSecond` bytes a second.
function feed(progress: DownloadProgress, from: number, ms: number, perSecond: number, total = 500 * MIB) {
  let received = progress.received;
  for (let at = from + 100; at <= from + ms; at += 100) {
    received += perSecond / 10;
    progress.update(received, total, false, at);
  }
}

describe("DownloadProgress", () => {
  it("tells the rate and the time left once a second of reports has come", () => {
    const progress = new DownloadProgress(500 * MIB);
    expect(progress.text(0)).toBe("0.0 of 500 MB");
    feed(progress, 0, 500, 2 * MIB);
    expect(progress.rate(500)).toBeNull();
    expect(progress.text(500)).toBe("1.0 of 500 MB");
    feed(progress, 500, 1500, 2 * MIB);
    // From the first report at 100 ms: 3.8 MB in 1.9 s.
    expect(progress.rate(2000)).toBeCloseTo(2 * MIB, -3);
    expect(progress.secondsLeft(2000)).toBeCloseTo((500 - 4) / 2, 0);
    expect(progress.text(2000)).toBe("4.0 of 500 MB · 2.0 MB/s · about 4 min left");
  });

  it("counts only what arrives, for a download that resumes a kept part", () => {
    const progress = new DownloadProgress(100 * MIB);
    progress.update(60 * MIB, 100 * MIB, false, 0);
    feed(progress, 0, 2000, MIB, 100 * MIB);
    expect(progress.rate(2000)).toBeCloseTo(MIB, -3);
    expect(progress.fraction).toBeCloseTo(0.62, 5);
  });

  it("follows a connection that slows down, and one that stalls", () => {
    const progress = new DownloadProgress(500 * MIB);
    feed(progress, 0, 10_000, 8 * MIB);
    expect(progress.rate(10_000)).toBeCloseTo(8 * MIB, -4);
    feed(progress, 10_000, 10_000, MIB);
    // The fast part has left the window.
    expect(progress.rate(20_000)).toBeLessThan(1.05 * MIB);
    const before = progress.secondsLeft(20_000)!;
    // Nothing arrives for ten seconds: the rate falls, the time left grows.
    expect(progress.rate(30_000)).toBeLessThan(0.5 * MIB);
    expect(progress.secondsLeft(30_000)!).toBeGreaterThan(2 * before);
  });

  it("takes the total the back end reports over the catalogue's, and says when it verifies", () => {
    const progress = new DownloadProgress(100 * MIB);
    progress.update(10 * MIB, 120 * MIB, false, 100);
    expect(progress.total).toBe(120 * MIB);
    progress.update(10 * MIB, 0, false, 200);
    expect(progress.total).toBe(120 * MIB);
    progress.update(120 * MIB, 120 * MIB, true, 300);
    expect(progress.text(300)).toBe("Verifying…");
    expect(progress.fraction).toBe(1);
  });
});

describe("download texts", () => {
  it("writes sizes, rates and times the way the page shows them", () => {
    const cases: [string, string][] = [
      [sizeText(147_951_465), "141 MB"],
      [sizeText(77_691_713), "74 MB"],
      [sizeText(1000), "1 MB"],
      [rateText(3.25 * MIB), "3.3 MB/s"],
      [rateText(640 * 1024), "640 KB/s"],
      [timeLeftText(0.2), "about 1 s left"],
      [timeLeftText(59.2), "about 60 s left"],
      [timeLeftText(61), "about 1 min left"],
      [timeLeftText(150), "about 3 min left"],
      [timeLeftText(3599), "about 1 h left"],
      [timeLeftText(3600 + 5 * 60), "about 1 h 5 min left"],
    ];
    for (const [actual, expected] of cases) expect(actual).toBe(expected);
  });
});
