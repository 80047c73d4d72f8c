import { describe, expect, it } from "vitest";
import type { DesktopSetup } from "../../src/bridge";
import { defaultShortcutMode, shortcutHelp } from "../../src/views/desktop-view";

const wayland = (desktop: string, shortcut_program = "/usr/bin/quenwix-shortcut"): DesktopSetup => ({
  display: "wayland",
  desktop,
  shortcut_program,
  clipboard_restored: true,
});

describe("the shortcut's binding on the desktop", () => {
  it("is not asked for where Quenwix hears the shortcut itself", () => {
    for (const display of ["x11", "windows"] as const)
      expect(shortcutHelp({ display, desktop: "GNOME", shortcut_program: "", clipboard_restored: true })).toBeNull();
  });

  it("names, per desktop, what to bind", () => {
    const cases: [string, string[]][] = [
      ["GNOME", ["/usr/bin/quenwix-shortcut"]],
      ["KDE", ["/usr/bin/quenwix-shortcut"]],
      [
        "sway",
        [
          "bindsym ctrl+shift+space exec /usr/bin/quenwix-shortcut",
          "bindsym --release ctrl+shift+space exec /usr/bin/quenwix-shortcut --release",
        ],
      ],
      [
        "Hyprland",
        [
          "bind = CTRL SHIFT, space, exec, /usr/bin/quenwix-shortcut",
          "bindr = CTRL SHIFT, space, exec, /usr/bin/quenwix-shortcut --release",
        ],
      ],
      ["", ["/usr/bin/quenwix-shortcut", "/usr/bin/quenwix-shortcut --release"]],
    ];
    for (const [desktop, lines] of cases) expect(shortcutHelp(wayland(desktop))?.lines, desktop).toEqual(lines);
  });

  it("warns where the desktop delivers the press only", () => {
    for (const desktop of ["GNOME", "KDE"])
      expect(shortcutHelp(wayland(desktop))?.steps.join(" "), desktop).toContain("Toggle only");
    expect(shortcutHelp(wayland("sway"))?.steps.join(" ")).not.toContain("Toggle only");
  });

  it("quotes a program path a shell would split", () => {
    expect(shortcutHelp(wayland("sway", "/opt/My Apps/it's/quenwix-shortcut"))?.lines[0]).toBe(
      "bindsym ctrl+shift+space exec '/opt/My Apps/it'\\''s/quenwix-shortcut'",
    );
  });

  it("records on toggle only by default where the desktop never reports a release", () => {
    const cases: [DesktopSetup | null, string][] = [
      [wayland("GNOME"), "toggle"],
      [wayland("KDE"), "toggle"],
      [wayland("sway"), "toggle-and-hold"],
      [wayland("Hyprland"), "toggle-and-hold"],
      [wayland(""), "toggle-and-hold"],
      [{ display: "x11", desktop: "GNOME", shortcut_program: "", clipboard_restored: true }, "toggle-and-hold"],
      [{ display: "windows", desktop: "", shortcut_program: "", clipboard_restored: true }, "toggle-and-hold"],
      [null, "toggle-and-hold"],
    ];
    for (const [setup, mode] of cases) expect(defaultShortcutMode(setup), JSON.stringify(setup)).toBe(mode);
  });
});
