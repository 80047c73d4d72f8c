// The one place for failures and notices: a message laid next to whatever it
// is about, else at the top of the tab in view.

import { copyText } from "../bridge";
import { MessagePlace, type MessageKind } from "../views/message";
import { element } from "./dom";

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export class Messages {
  private readonly box = element<HTMLDivElement>("message");
  private readonly place_: MessagePlace;

  constructor() {
    const ui = {
      message: this.box,
      messageTitle: element<HTMLParagraphElement>("message-title"),
      messageText: element<HTMLParagraphElement>("message-text"),
      messageClose: element<HTMLButtonElement>("message-close"),
    };
    this.place_ = new MessagePlace(ui, document.querySelector<HTMLElement>("main")!, () => this.viewTop());
  }

  show(kind: MessageKind, title: string, text: string, near: HTMLElement = this.viewTop()) {
    this.place_.show(kind, title, text, near);
  }

  error(title: string, error: unknown, near?: HTMLElement) {
    this.show("error", title, messageOf(error), near);
  }

  clear() {
    this.place_.close();
  }

  // Again next to its cause, after anything above it has moved.
  place() {
    this.place_.place();
  }

  // True when there was a message to close.
  escape(): boolean {
    if (!this.place_.open) return false;
    this.clear();
    return true;
  }

  // Copies a text for the user and says how it went, next to where it was asked.
  async copy(text: string, near: HTMLElement) {
    try {
      await copyText(text);
      this.show("info", "", "Copied to the clipboard.", near);
    } catch (error) {
      this.error("The text could not be copied", error, near);
    }
  }

  // The top of the tab in view, for messages about no control in particular.
  private viewTop(): HTMLElement {
    const view = document.querySelector<HTMLElement>(".view:not([hidden])")!;
    const shown = [...view.children].find(
      (child): child is HTMLElement => child instanceof HTMLElement && !child.hidden && child !== this.box,
    );
    return shown ?? view;
  }
}
