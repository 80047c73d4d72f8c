// One recording from the microphone: capture, level, silence and the size
// limit on the main thread; the samples themselves come from the worklet.

import workletUrl from "./recorder-worklet.ts?worker&url";
import type { ChunkMessage, FlushedMessage } from "./recorder-worklet";
import { levelDb, SilenceDetector } from "./silence";
import { Take } from "./take";
import { encodeWav, SAMPLE_RATE } from "./wav";

export type StopReason = "silence" | "limit";

export interface RecordingEvents {
  level(db: number): void;
  progress(seconds: number): void;
  // The recording ended by itself; the owner calls finish() to get it.
  autoStop(reason: StopReason): void;
}

export class MicrophoneError extends Error {}

// How long the audio thread may take to hand over its last samples.
const FLUSH_WAIT_MS = 1000;
// The web view's capture path holds the microphone's sound back before the
// page gets it (0.05 to 0.3 s measured under Xvfb with PulseAudio, growing by
// a jump now and then within a recording): at the stop, what was said last is
// still on its way. The recording goes on this long after the stop so that it
// comes too, with room for a busy machine. Neither the audio clock nor when
// the blocks arrive tells the page how late its sound is (they reach the page
// in bunches), so the delay is waited out rather than measured.
export const TAIL_MS = 500;
// How long the web view's audio may take to get going. Without a sound
// output device its promises may never settle, and the recording would wait
// at "Opening the microphone…" for ever.
export const AUDIO_WAIT_MS = 5000;
export const AUDIO_SILENT = `The sound system did not answer within ${AUDIO_WAIT_MS / 1000} seconds. Check that a sound output device is connected and working, then try again.`;

class AudioTimeout extends Error {}

function bounded<T>(work: Promise<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new AudioTimeout(AUDIO_SILENT)), AUDIO_WAIT_MS);
    work.then(
      (value) => (clearTimeout(timer), resolve(value)),
      (error) => (clearTimeout(timer), reject(error)),
    );
  });
}

function microphoneMessage(error: unknown): string {
  const name = error instanceof DOMException ? error.name : "";
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return "Microphone access was denied. Allow Quenwix to use the microphone and try again.";
    case "NotFoundError":
    case "OverconstrainedError":
      return "No microphone was found. Connect one and try again.";
    case "NotReadableError":
    case "AbortError":
      return "The microphone could not be opened: another program may be using it.";
  }
  return `The microphone could not be opened: ${error instanceof Error ? error.message : String(error)}`;
}

async function openMicrophone(deviceId: string): Promise<{ stream: MediaStream; fellBack: boolean }> {
  if (!navigator.mediaDevices?.getUserMedia) {
    throw new MicrophoneError("This window offers no microphone access.");
  }
  const audio: MediaTrackConstraints = { channelCount: 1 };
  if (deviceId) {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { ...audio, deviceId: { exact: deviceId } } });
      return { stream, fellBack: false };
    } catch (error) {
      const name = error instanceof DOMException ? error.name : "";
      // A remembered microphone that is gone: use the default one instead.
      if (name !== "OverconstrainedError" && name !== "NotFoundError") throw new MicrophoneError(microphoneMessage(error));
    }
  }
  try {
    return { stream: await navigator.mediaDevices.getUserMedia({ audio }), fellBack: deviceId !== "" };
  } catch (error) {
    throw new MicrophoneError(microphoneMessage(error));
  }
}

// Loading the worklet takes longer than opening the microphone (over 100 ms
// in the web view), so one context with it loaded serves every recording,
// suspended in between: a press of the shortcut records sooner.
let shared: Promise<AudioContext> | null = null;

async function loadedContext(): Promise<AudioContext> {
  const context = new AudioContext();
  try {
    await context.audioWorklet.addModule(workletUrl);
  } catch (error) {
    void context.close().catch(() => {});
    throw error;
  }
  if (context.state === "running") await context.suspend().catch(() => {});
  return context;
}

function audioContext(): Promise<AudioContext> {
  const current = shared;
  if (current) {
    return current.then(
      (context) => (context.state === "closed" ? replaceContext(current) : context),
      () => replaceContext(current),
    );
  }
  return replaceContext(null);
}

function replaceContext(failed: Promise<AudioContext> | null): Promise<AudioContext> {
  if (shared === failed) shared = loadedContext();
  return shared!;
}

// A context that did not answer in time is not used again: the next
// recording starts with a new one, and this one is closed if it ever comes.
function forgetContext(stuck: Promise<AudioContext> | null) {
  if (!stuck || shared !== stuck) return;
  shared = null;
  stuck.then((context) => context.close()).catch(() => {});
}

// Makes the audio context ready before the first recording, so that the very
// first press is as quick as the rest. A failure shows on that recording.
export function prepareRecording() {
  audioContext().catch(() => {});
}

export class Recording {
  readonly fellBack: boolean;
  private readonly context: AudioContext;
  private readonly stream: MediaStream;
  private readonly node: AudioWorkletNode;
  private readonly source: MediaStreamAudioSourceNode;
  private readonly silence: SilenceDetector;
  private readonly events: RecordingEvents;
  private take = new Take();
  private state: "recording" | "finishing" | "done" = "recording";
  private flushed: ((message: FlushedMessage | null) => void) | null = null;

  private constructor(
    context: AudioContext,
    stream: MediaStream,
    source: MediaStreamAudioSourceNode,
    node: AudioWorkletNode,
    silenceMs: number,
    fellBack: boolean,
    events: RecordingEvents,
  ) {
    this.context = context;
    this.stream = stream;
    this.source = source;
    this.node = node;
    this.silence = new SilenceDetector(silenceMs);
    this.fellBack = fellBack;
    this.events = events;
    node.port.onmessage = (event: MessageEvent<ChunkMessage | FlushedMessage>) => this.receive(event.data);
  }

  static async start(deviceId: string, silenceMs: number, events: RecordingEvents): Promise<Recording> {
    const { stream, fellBack } = await openMicrophone(deviceId);
    let context: AudioContext | null = null;
    let pending: Promise<AudioContext> | null = null;
    try {
      pending = audioContext();
      context = await bounded(pending);
      const source = context.createMediaStreamSource(stream);
      const node = new AudioWorkletNode(context, "quenwix-recorder", {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      source.connect(node);
      // Only a node that leads to the destination is sure to be processed;
      // the worklet writes silence.
      node.connect(context.destination);
      if (context.state === "suspended") await bounded(context.resume());
      return new Recording(context, stream, source, node, silenceMs, fellBack, events);
    } catch (error) {
      stream.getTracks().forEach((track) => track.stop());
      if (error instanceof AudioTimeout) {
        forgetContext(pending);
        throw new MicrophoneError(error.message);
      }
      if (context) void context.suspend().catch(() => {});
      throw new MicrophoneError(`The recording could not start: ${error instanceof Error ? error.message : String(error)}`);
    }
  }

  get seconds(): number {
    return this.take.samples / SAMPLE_RATE;
  }

  // Whether the voice detector heard any speech in the whole recording.
  get heardSpeech(): boolean {
    return this.silence.heardSpeech;
  }

  get deviceId(): string {
    return this.stream.getAudioTracks()[0]?.getSettings().deviceId ?? "";
  }

  // Ends the capture and returns the WAV file of everything said up to this
  // moment.
  async finish(): Promise<Uint8Array> {
    if (this.state === "recording") {
      this.state = "finishing";
      await new Promise((resolve) => setTimeout(resolve, TAIL_MS));
      const last = await new Promise<FlushedMessage | null>((resolve) => {
        this.flushed = resolve;
        this.node.port.postMessage("flush");
        setTimeout(() => resolve(null), FLUSH_WAIT_MS);
      });
      if (last) this.take.keep(last.samples);
      this.state = "done";
      // Letting go of the microphone and the audio graph takes the web view a
      // while; the recording is complete without it and goes out first.
      setTimeout(() => this.release(), 0);
    }
    return encodeWav(this.take.chunks);
  }

  cancel() {
    if (this.state !== "recording") return;
    this.state = "done";
    this.take = new Take();
    this.release();
  }

  private receive(message: ChunkMessage | FlushedMessage) {
    if (message.type === "flushed") {
      this.flushed?.(message);
      this.flushed = null;
      return;
    }
    if (this.state === "done") return;
    // Blocks already on their way when the stop came still belong to it.
    if (this.state === "finishing") return void this.take.keep(message.samples);
    const db = levelDb(message.rms);
    this.events.level(db);
    const full = this.take.keep(message.samples);
    this.events.progress(this.seconds);
    if (full) return this.events.autoStop("limit");
    if (this.silence.push(db, (message.samples.length * 1000) / SAMPLE_RATE)) this.events.autoStop("silence");
  }

  private release() {
    this.node.port.onmessage = null;
    this.source.disconnect();
    this.node.disconnect();
    this.stream.getTracks().forEach((track) => track.stop());
    // Kept for the next recording, quiet until then.
    void this.context.suspend().catch(() => {});
  }
}

export async function listMicrophones(): Promise<MediaDeviceInfo[]> {
  if (!navigator.mediaDevices?.enumerateDevices) return [];
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices.filter((d) => d.kind === "audioinput" && d.deviceId !== "default" && d.deviceId !== "");
  } catch {
    return [];
  }
}
