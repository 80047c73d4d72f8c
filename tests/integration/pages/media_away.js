location.href = "http://127.0.0.1:1420/media.html";
