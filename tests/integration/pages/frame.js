invokeSettled("plugin:app|version").then((outcome) =>
  report("iframe", Object.assign({ refused: outcome.ok ? null : "origin", origin: location.origin }, outcome)));
