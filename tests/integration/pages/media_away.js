// The same page under another name is another origin; the window does not go
// there, and this page reports that it is still here.
location.href = "http://127.0.0.1:1420/media.html";
setTimeout(() => report("stayed", { origin: location.origin }), 1500);
