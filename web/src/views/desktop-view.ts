// The desktop session as the Settings tab shows it: on Wayland no application
// may listen for a shortcut itself, so the user binds Ctrl+Shift+Space to the
// shortcut program in the desktop's own settings, and some desktops keep the
// clipboard from being put back after a dictation.

import type { DesktopSetup } from "../bridge";

export interface DesktopHelp {
  steps: string[];
  lines: string[]; // to copy as they are: a command or configuration lines
}

// The program as a shell reads it, quoted only where it has to be.
function quoted(path: string): string {
  return /^[\w@%+=:,./-]+$/.test(path) ? path : `'${path.replaceAll("'", `'\\''`)}'`;
}

const PRESS_ONLY =
  "The desktop runs the command when the keys go down only, so holding the keys does not hold a recording: choose Toggle only under Dictation.";

// What to do to bind the shortcut on this desktop; null where Quenwix hears it itself.
export function shortcutHelp(setup: DesktopSetup): DesktopHelp | null {
  if (setup.display !== "wayland" || !setup.shortcut_program) return null;
  const program = quoted(setup.shortcut_program);
  const desktop = setup.desktop.toLowerCase();
  if (desktop === "gnome")
    return {
      steps: [
        "If GNOME asked you to allow Quenwix's shortcut when Quenwix started, nothing more is needed. Otherwise:",
        "Open Settings, Keyboard, View and Customize Shortcuts, Custom Shortcuts, and add a shortcut named Quenwix.",
        "Enter this command and press Ctrl+Shift+Space as its shortcut.",
        PRESS_ONLY,
      ],
      lines: [program],
    };
  if (desktop === "kde")
    return {
      steps: [
        "If Plasma asked you to allow Quenwix's shortcut when Quenwix started, nothing more is needed. Otherwise:",
        "Open System Settings, Keyboard, Shortcuts, Add New, Command or Script.",
        "Enter this command and set Ctrl+Shift+Space as its shortcut.",
        PRESS_ONLY,
      ],
      lines: [program],
    };
  if (desktop === "sway")
    return {
      steps: ["Add these lines to your sway configuration (~/.config/sway/config), then run swaymsg reload."],
      lines: [
        `bindsym ctrl+shift+space exec ${program}`,
        `bindsym --release ctrl+shift+space exec ${program} --release`,
      ],
    };
  if (desktop === "hyprland")
    return {
      steps: ["Add these lines to your Hyprland configuration (~/.config/hypr/hyprland.conf)."],
      lines: [`bind = CTRL SHIFT, space, exec, ${program}`, `bindr = CTRL SHIFT, space, exec, ${program} --release`],
    };
  return {
    steps: [
      "In your desktop's keyboard settings, bind Ctrl+Shift+Space to this command.",
      "If the desktop can also run a command when the keys are released, bind the release to the second command, to hold a recording while the keys are held.",
    ],
    lines: [program, `${program} --release`],
  };
}

export const CLIPBOARD_KEPT =
  "This desktop does not let Quenwix put back what was on the clipboard before a dictation: the dictated text stays on the clipboard.";

export interface DesktopElements {
  desktopBox: HTMLElement;
  desktopSteps: HTMLElement;
  desktopLines: HTMLElement;
  desktopClipboard: HTMLElement;
}

export function renderDesktopView(ui: DesktopElements, setup: DesktopSetup | null) {
  const help = setup ? shortcutHelp(setup) : null;
  ui.desktopSteps.replaceChildren(
    ...(help?.steps ?? []).map((step) => {
      const item = document.createElement("li");
      item.textContent = step;
      return item;
    }),
  );
  ui.desktopLines.textContent = help?.lines.join("\n") ?? "";
  const clipboardKept = setup !== null && !setup.clipboard_restored;
  ui.desktopClipboard.textContent = clipboardKept ? CLIPBOARD_KEPT : "";
  ui.desktopClipboard.hidden = !clipboardKept;
  ui.desktopBox.hidden = !help && !clipboardKept;
}
