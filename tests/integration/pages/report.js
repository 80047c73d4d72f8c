// Delivers results to the test. Loading an image is the one request to the
// page's own server that its content security policy allows (img-src 'self').
(function () {
  const inFlight = [];
  let serial = 0;

  window.report = function (id, value) {
    const image = new Image();
    inFlight.push(image);
    image.src = "/report?id=" + encodeURIComponent(id) + "&n=" + serial++ +
      "&value=" + encodeURIComponent(JSON.stringify(value));
  };

  // The outcome of a call as plain data: {ok, value} or {ok, error, type}.
  window.invokeSettled = function (command, payload) {
    if (!window.quenwix || typeof window.quenwix.invoke !== "function") {
      return Promise.resolve({ ok: false, error: "window.quenwix.invoke is missing", type: "none" });
    }
    return window.quenwix.invoke(command, payload).then(
      (value) => ({ ok: true, value: value === undefined ? "(undefined)" : value }),
      (error) => ({ ok: false, error: String(error), type: typeof error }));
  };
})();
