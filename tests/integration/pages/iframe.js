// Either the policy blocks the frame (frame-src falls back to default-src
// 'self'), or the frame loads and its call is refused: both end in one report.
document.addEventListener("securitypolicyviolation", (event) => {
  if (event.blockedURI.startsWith("http://127.0.0.1:1420")) {
    report("iframe", { refused: "csp", directive: event.violatedDirective });
  }
});
const frame = document.createElement("iframe");
frame.src = "http://127.0.0.1:1420/frame.html";
document.body.appendChild(frame);
