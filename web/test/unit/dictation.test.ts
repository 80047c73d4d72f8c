import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  Dictation,
  FOCUS_START_DELAY_MS,
  HOLD_THRESHOLD_MS,
  type AutoStop,
  type Ending,
  type Phase,
  type ShortcutMode,
  type Take,
} from "../../src/dictation";

// What the user and the world do; "wait N" lets N milliseconds pass.
type Step =
  | "press"
  | "release"
  | "focus"
  | "pointer"
  | "button"
  | "enter"
  | "escape"
  | "silence"
  | "limit"
  | "mic opens"
  | "mic fails"
  | "reply"
  | "reply fails"
  | "inserted"
  | `wait ${number}`;

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// The machine with a microphone, a back end and a view that record each call
// and answer when the test says so.
function rig(mode: ShortcutMode = "toggle-and-hold", ready = true) {
  let now = 0;
  const calls: string[] = [];
  let opening: Deferred<Take> | null = null;
  let autoStop: ((reason: AutoStop) => void) | null = null;
  let transcription: Deferred<string> | null = null;
  let insertion: Deferred<void> | null = null;
  const take: Take = {
    heardSpeech: true,
    fellBack: false,
    finish: async () => {
      calls.push("finish");
      return new Uint8Array(44 + 3200);
    },
    cancel: () => calls.push("cancel"),
  };
  const dictation = new Dictation(
    {
      start(stop) {
        calls.push("open");
        autoStop = stop;
        opening = deferred<Take>();
        return opening.promise;
      },
    },
    {
      transcribe(wav) {
        calls.push(`transcribe ${wav.length}`);
        transcription = deferred<string>();
        return transcription.promise;
      },
      insert(text) {
        calls.push(`insert ${text}`);
        insertion = deferred<void>();
        return insertion.promise;
      },
    },
    {
      ready: () => ready,
      options: () => ({ mode, autoStart: true, autoInsert: true }),
      prepare: (reply) => (reply.trim() === "" ? null : reply.trim()),
      changed: () => {},
      starting: () => {},
      started: () => calls.push("started"),
      stopped: (ending) => calls.push(`stopped ${ending}`),
      transcribed: (text) => calls.push(`transcribed ${text}`),
      failed: (title) => calls.push(`failed ${title}`),
    },
    () => now,
  );

  async function run(steps: readonly Step[]) {
    for (const step of steps) {
      if (step.startsWith("wait ")) {
        const ms = Number(step.slice(5));
        now += ms;
        await vi.advanceTimersByTimeAsync(ms);
        continue;
      }
      switch (step) {
        case "press": dictation.shortcutPressed(); break;
        case "release": dictation.shortcutReleased(); break;
        case "focus": dictation.windowCameForward(); break;
        case "pointer": dictation.pointerDown(); break;
        case "button": dictation.recordButton(); break;
        case "enter": dictation.enter(); break;
        case "escape": dictation.escape(); break;
        case "silence": autoStop!("silence"); break;
        case "limit": autoStop!("limit"); break;
        case "mic opens": opening!.resolve(take); break;
        case "mic fails": opening!.reject(new Error("No microphone was found.")); break;
        case "reply": transcription!.resolve(" hello "); break;
        case "reply fails": transcription!.reject(new Error("Transcription timed out.")); break;
        case "inserted": insertion!.resolve(); break;
      }
      await vi.advanceTimersByTimeAsync(0);
    }
  }
  return { dictation, calls, run };
}

// Ways to reach each phase with the default mode.
const RECORDING: Step[] = ["press", "release", "mic opens"];
const TRANSCRIBING: Step[] = [...RECORDING, "press", "release"];
const INSERTING: Step[] = [...TRANSCRIBING, "reply"];
const HELD = `wait ${HOLD_THRESHOLD_MS + 100}` as Step;
const TAPPED = `wait ${HOLD_THRESHOLD_MS - 200}` as Step;
const AFTER_FOCUS_DELAY = `wait ${FOCUS_START_DELAY_MS + 50}` as Step;

interface Case {
  name: string;
  mode?: ShortcutMode;
  ready?: boolean;
  given: Step[];
  when: Step[];
  phase: Phase;
  calls: string[]; // made during `when`
  endedBy?: Ending | null;
  status?: string;
}

const T = "transcribe 3244";

const cases: Case[] = [
  // The shortcut, toggle and hold.
  { name: "a press while idle opens the microphone at once", given: [], when: ["press"], phase: "starting", calls: ["open"] },
  { name: "a tap records until the next press", given: [], when: ["press", TAPPED, "release", "mic opens"], phase: "recording", calls: ["open", "started"] },
  { name: "a second press stops and transcribes", given: RECORDING, when: ["press"], phase: "transcribing", calls: ["stopped press", "finish", T], endedBy: "press" },
  { name: "the release of the stopping press does nothing more", given: RECORDING, when: ["press", HELD, "release"], phase: "transcribing", calls: ["stopped press", "finish", T], endedBy: "press" },
  { name: "a held press is push-to-talk: its release stops", given: [], when: ["press", "mic opens", HELD, "release"], phase: "transcribing", calls: ["open", "started", "stopped release", "finish", T], endedBy: "release" },
  { name: "a release held past the threshold while the microphone opens stops once it is open", given: ["press"], when: [HELD, "release", "mic opens"], phase: "transcribing", calls: ["started", "stopped release", "finish", T], endedBy: "release" },
  { name: "a second press while the microphone opens stops once it is open", given: ["press", "release"], when: ["press", "release", "mic opens"], phase: "transcribing", calls: ["started", "stopped press", "finish", T], endedBy: "press" },
  { name: "presses while transcribing are ignored", given: TRANSCRIBING, when: ["press", HELD, "release", "press", "release"], phase: "transcribing", calls: [] },
  { name: "presses while inserting are ignored", given: INSERTING, when: ["press", "release"], phase: "inserting", calls: [] },
  { name: "a release without a press is ignored", given: [], when: ["release"], phase: "idle", calls: [] },
  { name: "a repeated press without a release is one press", given: RECORDING, when: ["press", "press", "release"], phase: "transcribing", calls: ["stopped press", "finish", T] },
  { name: "without a set-up engine a press says so", ready: false, given: [], when: ["press", "release"], phase: "idle", calls: ["failed Dictation needs setting up"] },

  // Toggle only, hold only.
  { name: "toggle only: a held press's release does not stop", mode: "toggle", given: [], when: ["press", "mic opens", HELD, "release"], phase: "recording", calls: ["open", "started"] },
  { name: "toggle only: the next press stops", mode: "toggle", given: RECORDING, when: ["press"], phase: "transcribing", calls: ["stopped press", "finish", T], endedBy: "press" },
  { name: "hold only: even a short press stops on release", mode: "hold", given: [], when: ["press", "mic opens", TAPPED, "release"], phase: "transcribing", calls: ["open", "started", "stopped release", "finish", T], endedBy: "release" },
  { name: "hold only: a press during a recording begun by the button holds it", mode: "hold", given: ["button", "mic opens"], when: ["press", HELD], phase: "recording", calls: [] },
  { name: "hold only: ...and its release stops it", mode: "hold", given: ["button", "mic opens", "press"], when: [HELD, "release"], phase: "transcribing", calls: ["stopped release", "finish", T], endedBy: "release" },

  // Enter, Escape, the button, silence and the size limit.
  { name: "Enter stops a recording", given: RECORDING, when: ["enter"], phase: "transcribing", calls: ["stopped enter", "finish", T], endedBy: "enter" },
  { name: "Enter while idle is the page's own", given: [], when: ["enter"], phase: "idle", calls: [] },
  { name: "the button starts and stops", given: [], when: ["button", "mic opens", "button"], phase: "transcribing", calls: ["open", "started", "stopped button", "finish", T], endedBy: "button" },
  { name: "silence stops a recording", given: RECORDING, when: ["silence"], phase: "transcribing", calls: ["stopped silence", "finish", T], endedBy: "silence" },
  { name: "the size limit stops a recording", given: RECORDING, when: ["limit"], phase: "transcribing", calls: ["stopped limit", "finish", T], endedBy: "limit" },
  { name: "Escape cancels a recording", given: RECORDING, when: ["escape"], phase: "idle", calls: ["cancel"], status: "Cancelled" },
  { name: "Escape while the microphone opens closes it when it opens", given: ["press"], when: ["escape", "mic opens"], phase: "idle", calls: ["cancel"], status: "Cancelled" },
  { name: "Escape discards a transcription and its late reply", given: TRANSCRIBING, when: ["escape", "reply"], phase: "idle", calls: [], status: "Transcription discarded" },
  { name: "Escape does not stop an insertion", given: INSERTING, when: ["escape"], phase: "inserting", calls: [] },

  // Replies.
  { name: "a transcript is inserted", given: TRANSCRIBING, when: ["reply", "inserted"], phase: "idle", calls: ["transcribed hello", "insert hello"], status: "Inserted into the app you were in" },
  { name: "a failed transcription says so", given: TRANSCRIBING, when: ["reply fails"], phase: "idle", calls: ["failed The transcription failed"], status: "Not transcribed" },
  { name: "a microphone that cannot open says so", given: ["press"], when: ["mic fails", "release"], phase: "idle", calls: ["failed The recording could not start"], status: "Not recording" },
  { name: "after an insertion a press starts anew", given: [...INSERTING, "inserted"], when: ["press"], phase: "starting", calls: ["open"] },

  // The focus fallback.
  { name: "a window that comes forward without a press starts recording", given: ["wait 5000"], when: ["focus", AFTER_FOCUS_DELAY], phase: "starting", calls: ["open"] },
  { name: "a click right after the focus calls the start off", given: ["wait 5000"], when: ["focus", "pointer", AFTER_FOCUS_DELAY], phase: "idle", calls: [] },
  { name: "the focus that a press brings starts no second recording", given: ["wait 5000"], when: ["press", "release", "focus", AFTER_FOCUS_DELAY], phase: "starting", calls: ["open"] },
  { name: "a focus just before the press starts no second recording", given: ["wait 5000"], when: ["focus", "press", "release", AFTER_FOCUS_DELAY], phase: "starting", calls: ["open"] },
  { name: "the focus of a press that stopped a recording starts none once idle", given: ["wait 5000", ...RECORDING], when: ["press", "release", "reply", "inserted", "focus", AFTER_FOCUS_DELAY], phase: "idle", calls: ["stopped press", "finish", T, "transcribed hello", "insert hello"] },
  { name: "a focus while recording changes nothing", given: ["wait 5000", ...RECORDING, "wait 5000"], when: ["focus", AFTER_FOCUS_DELAY], phase: "recording", calls: [] },
];

describe("Dictation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each(cases)("$name", async (c) => {
    const { dictation, calls, run } = rig(c.mode, c.ready);
    await run(c.given);
    calls.length = 0;
    await run(c.when);
    expect(dictation.phase).toBe(c.phase);
    expect(calls).toEqual(c.calls);
    if (c.endedBy !== undefined) expect(dictation.endedBy).toBe(c.endedBy);
    if (c.status !== undefined) expect(dictation.status).toBe(c.status);
  });
});
