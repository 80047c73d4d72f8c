async function probe(constraints) {
  if (!navigator.mediaDevices) return { ok: false, error: "no navigator.mediaDevices" };
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((track) => track.kind);
    const live = stream.getTracks().every((track) => track.readyState === "live");
    stream.getTracks().forEach((track) => track.stop());
    return { ok: true, kinds, live };
  } catch (error) {
    return { ok: false, name: error.name, error: String(error) };
  }
}

async function cameras() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices.filter((device) => device.kind === "videoinput").length;
  } catch (error) {
    return -1;
  }
}

// One after the other, so that each answer belongs to one request.
(async () => {
  const origin = location.origin;
  report("audio", Object.assign({ origin }, await probe({ audio: true })));
  report("video", Object.assign({ origin, cameras: await cameras() }, await probe({ video: true })));
})();
