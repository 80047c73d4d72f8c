// The desktop session as the Settings tab shows it: on Wayland no application
// may listen for a shortcut itself, so the user binds Ctrl+Shift+Space to the
// shortcut program in the desktop's own settings, and some desktops keep the
// clipboard from being put back after a dictation.

import type { DesktopSetup } from "../bridge";
import type { ShortcutMode } from "../dictation";

export interface DesktopHelp {
  steps: string[];
  lines: string[]; // to copy as they are: a command or configuration lines
}

// The program as a shell reads it, quoted only where it has to be.
function quoted(path: string): string {
  return /^[\w@%+=:,./-]+$/.test(path) ? path : `'${path.replaceAll("'", `'\\''`)}'`;
}

const PRESS_ONLY =
  "The desktop runs the command when the keys go down only, so holding the keys cannot hold a recording: How the shortcut records is set to Toggle only here.";

// GNOME and Plasma run a shortcut's command on the press alone, whether
// through their keyboard settings or their global shortcuts portal as
// Quenwix uses it; the back end names the desktop.
export function releasesArrive(setup: DesktopSetup | null): boolean {
  if (!setup || setup.display !== "wayland") return true;
  const desktop = setup.desktop.toLowerCase();
  return desktop !== "gnome" && desktop !== "kde";
}

// What the shortcut does until the user chooses: holding to talk needs the
// release of the keys.
export function defaultShortcutMode(setup: DesktopSetup | null): ShortcutMode {
  return releasesArrive(setup) ? "toggle-and-hold" : "toggle";
}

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
        "Enter the command above and press Ctrl+Shift+Space as its shortcut.",
        PRESS_ONLY,
      ],
      lines: [program],
    };
  if (desktop === "kde")
    return {
      steps: [
        "If Plasma asked you to allow Quenwix's shortcut when Quenwix started, nothing more is needed. Otherwise:",
        "Open System Settings, Keyboard, Shortcuts, Add New, Command or Script.",
        "Enter the command above and set Ctrl+Shift+Space as its shortcut.",
        PRESS_ONLY,
      ],
      lines: [program],
    };
  if (desktop === "sway")
    return {
      steps: ["Add the lines above to your sway configuration (~/.config/sway/config), then run swaymsg reload."],
      lines: [
        `bindsym ctrl+shift+space exec ${program}`,
        `bindsym --release ctrl+shift+space exec ${program} --release`,
      ],
    };
  if (desktop === "hyprland")
    return {
      steps: ["Add the lines above to your Hyprland configuration (~/.config/hypr/hyprland.conf)."],
      lines: [`bind = CTRL SHIFT, space, exec, ${program}`, `bindr = CTRL SHIFT, space, exec, ${program} --release`],
    };
  return {
    steps: [
      "In your desktop's keyboard settings, bind Ctrl+Shift+Space to the first command above.",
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
  desktopCopy: HTMLButtonElement;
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
  ui.desktopCopy.hidden = !help;
  const many = (help?.lines.length ?? 0) > 1;
  ui.desktopCopy.textContent = many ? "Copy the lines" : "Copy the command";
  const clipboardKept = setup !== null && !setup.clipboard_restored;
  ui.desktopClipboard.textContent = clipboardKept ? CLIPBOARD_KEPT : "";
  ui.desktopClipboard.hidden = !clipboardKept;
  ui.desktopBox.hidden = !help && !clipboardKept;
}
