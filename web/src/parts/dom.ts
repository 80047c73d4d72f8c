// Small helpers every part uses on the elements it owns.

export function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`The page lacks #${id}`);
  return found as T;
}

// A button that cannot act now but has the focus keeps it (marked so), rather
// than dropping it to the page; its handler checks again anyway.
export function setAvailable(button: HTMLButtonElement, available: boolean) {
  const keep = !available && document.activeElement === button;
  button.disabled = !available && !keep;
  if (keep) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
}
