// The one message the page shows at a time, laid over the page just below
// whatever it is about, so that nothing under it moves. A notice goes away by
// itself after a while; a failure stays until the user dismisses it.

export type MessageKind = "error" | "info";

// Long enough to read a line or two; the time stops while the pointer or the
// keyboard is on the message.
export const INFO_MESSAGE_MS = 5000;
// Between the message and what it is about.
const GAP_PX = 6;

export interface MessageElements {
  message: HTMLElement;
  messageTitle: HTMLElement;
  messageText: HTMLElement;
  messageClose: HTMLButtonElement;
}

function shown(element: Element): boolean {
  return element.isConnected && element.closest("[hidden]") === null && element.getClientRects().length > 0;
}

function focusable(element: Element | null): boolean {
  if (!(element instanceof HTMLElement) || !shown(element)) return false;
  if (element instanceof HTMLButtonElement || element instanceof HTMLInputElement || element instanceof HTMLSelectElement)
    return !element.disabled;
  return element instanceof HTMLTextAreaElement || element.tabIndex >= 0;
}

export class MessagePlace {
  private near: HTMLElement | null = null;
  private returnFocus: HTMLElement | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private held = new Set<"pointer" | "focus">();

  // `area` is the scrolling region the message is laid over; `top` gives the
  // place for a message whose cause is out of sight.
  constructor(
    private readonly ui: MessageElements,
    private readonly area: HTMLElement,
    private readonly top: () => HTMLElement,
  ) {
    ui.messageClose.addEventListener("click", () => this.close());
    ui.message.addEventListener("pointerenter", () => this.hold("pointer"));
    ui.message.addEventListener("pointerleave", () => this.release("pointer"));
    ui.message.addEventListener("focusin", () => this.hold("focus"));
    ui.message.addEventListener("focusout", (event) => {
      if (!ui.message.contains(event.relatedTarget as Node | null)) this.release("focus");
    });
    window.addEventListener("resize", () => this.place());
  }

  get open(): boolean {
    return !this.ui.message.hidden;
  }

  get kind(): MessageKind | null {
    return this.open ? ((this.ui.message.dataset.kind as MessageKind) ?? null) : null;
  }

  show(kind: MessageKind, title: string, text: string, near: HTMLElement) {
    const { message } = this.ui;
    this.stopTimer();
    const active = document.activeElement;
    if (!message.contains(active)) this.returnFocus = focusable(active) ? (active as HTMLElement) : null;
    this.near = near;
    message.dataset.kind = kind;
    message.classList.toggle("error", kind === "error");
    message.setAttribute("role", kind === "error" ? "alert" : "status");
    this.ui.messageTitle.textContent = title;
    this.ui.messageText.textContent = text;
    message.hidden = false;
    this.place();
    if (kind === "info") this.startTimer();
  }

  // The focus, when it was on the message, goes back where it came from, or
  // to what the message was about.
  close() {
    if (!this.open) return;
    const { message } = this.ui;
    const hadFocus = message.contains(document.activeElement);
    this.stopTimer();
    this.held.clear();
    message.hidden = true;
    this.ui.messageTitle.textContent = "";
    this.ui.messageText.textContent = "";
    if (hadFocus) this.nextFocus()?.focus();
    this.near = null;
    this.returnFocus = null;
  }

  // Lays the message under its cause, or over it where there is no room
  // below; after anything above it has moved, again.
  place() {
    if (!this.open) return;
    const { message } = this.ui;
    const near = this.near && shown(this.near) ? this.near : this.top();
    // In the reading order right after the block it is about.
    const column = near.closest<HTMLElement>(".view");
    let block: HTMLElement = near;
    while (column && block.parentElement && block.parentElement !== column) block = block.parentElement;
    if (!column) this.area.prepend(message);
    else if (block.nextElementSibling !== message) block.after(message);

    const area = this.area.getBoundingClientRect();
    const cause = near.getBoundingClientRect();
    const width = (column ?? near).getBoundingClientRect();
    message.style.left = `${width.left - area.left + this.area.scrollLeft}px`;
    message.style.width = `${width.width}px`;
    const height = message.getBoundingClientRect().height;
    const below = cause.bottom + GAP_PX;
    const fitsBelow = below + height <= area.bottom;
    const above = cause.top - GAP_PX - height;
    const top = !fitsBelow && above >= area.top ? above : below;
    message.style.top = `${top - area.top + this.area.scrollTop}px`;
  }

  private nextFocus(): HTMLElement | null {
    if (this.returnFocus && focusable(this.returnFocus)) return this.returnFocus;
    const near = this.near;
    if (!near) return null;
    if (focusable(near)) return near;
    return [...near.querySelectorAll<HTMLElement>("button, input, select, textarea")].find((e) => focusable(e)) ?? null;
  }

  private hold(why: "pointer" | "focus") {
    this.held.add(why);
    this.stopTimer();
  }

  private release(why: "pointer" | "focus") {
    this.held.delete(why);
    if (this.held.size === 0 && this.kind === "info") this.startTimer();
  }

  private startTimer() {
    this.stopTimer();
    if (this.held.size > 0) return;
    this.timer = setTimeout(() => this.close(), INFO_MESSAGE_MS);
  }

  private stopTimer() {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}
