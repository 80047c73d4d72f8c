invokeSettled("plugin:app|version").then((outcome) =>
  report("other-origin", Object.assign({ origin: location.origin }, outcome)));
