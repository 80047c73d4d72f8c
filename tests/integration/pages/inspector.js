// Asks for the inspector and reports the page's height before and once it
// changed (or 30 s later): the inspector docks in the window and takes its
// room from the page.
(async () => {
  const before = window.innerHeight;
  const asked = await invokeSettled("plugin:webview|internal_toggle_devtools", {});
  const until = Date.now() + 30000;
  while (window.innerHeight === before && Date.now() < until) await new Promise((wake) => setTimeout(wake, 100));
  report("inspector", { asked, before, after: window.innerHeight });
})();
