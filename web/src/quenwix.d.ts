// The bridge the shell injects into every page of the window.
interface QuenwixBridge {
  // Resolves with the command's JSON reply; rejects with the message string.
  // A member of the payload object that is a Uint8Array or an ArrayBuffer
  // travels as its bytes and reaches the command as the array of those numbers.
  invoke<T = unknown>(command: string, payload?: unknown): Promise<T>;
  // The same, with the payload already written as JSON text (a string, or its
  // UTF-8 bytes), sent as it is. Not every shell offers it yet.
  invokeRaw?<T = unknown>(command: string, json: string | Uint8Array): Promise<T>;
  // Calls `handler` with each message of the event that the back end sends
  // to this page; resolves with the function that stops listening.
  listen?(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<() => Promise<unknown>>;
}

interface Window {
  quenwix?: QuenwixBridge;
}
