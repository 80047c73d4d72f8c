// Links the test clicks with the mouse. After each click the page reports
// where it is and whether it still answers calls.
document.addEventListener("click", (event) => {
  const id = event.target.id;
  setTimeout(() => invokeSettled("plugin:app|version").then((outcome) =>
    report("after-" + id, { href: location.href, answers: outcome.ok })), 1000);
});
report("ready", location.href);
