// The bridge the shell injects into every page of the window.
interface QuenwixBridge {
  // Resolves with the command's JSON reply; rejects with the message string.
  invoke<T = unknown>(command: string, payload?: unknown): Promise<T>;
}

interface Window {
  quenwix?: QuenwixBridge;
}
